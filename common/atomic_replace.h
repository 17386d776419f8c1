// Replacing a file whole or not at all: the bytes go to a temporary file beside it, which is
// given the permissions a plain create would give, flushed to the disk (fsync) and renamed over
// the final name only when complete. An earlier file of that name is therefore never left
// truncated or half written, and a failed write leaves it as it was. The temporary file is
// created exclusively, so a symbolic link planted at its name is never written through.
//
// The bytes are written through a callback given the temporary file's descriptor, so that a
// sound-file library (or any other writer) can fill it while this floor knows none of them.
#pragma once

#include <functional>
#include <string>

namespace lmsview {

// Fills the open temporary file `fd` (which it must not close). Returns an empty string, or
// what went wrong ("No space left on device", a library's message).
using FileFiller = std::function<std::string(int fd)>;

// Returns an empty string on success, otherwise "cannot write PATH: what went wrong" (or
// "cannot create a temporary file for PATH: ..."); the temporary file is then removed.
std::string replace_file(const std::string& path, const FileFiller& fill);

// Writes all of `bytes` to `fd`, resuming after a signal. Returns an empty string or the
// system's text for the error.
std::string write_all(int fd, const std::string& bytes);

// Whether `a` and `b` name the same existing file, however named (a link, another path):
// the same device and inode.
bool same_file(const std::string& a, const std::string& b);

}  // namespace lmsview
