// A routine library loaded afresh for one test. Its state (write index, power estimate,
// generator, and in tamrix3 the arrays) exists once per loaded copy and starts from the values in
// the file, so a test that needs the load state maps the library itself and unmaps it afterwards.
// Opening refuses a library that is still mapped: its state would not be the load state.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

class FreshLibrary {
 public:
  explicit FreshLibrary(std::string path) : path_(std::move(path)) {
    if (void* resident = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
      dlclose(resident);
      throw std::runtime_error(path_ + " is still mapped: its state is not the load state");
    }
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  }
  FreshLibrary(const FreshLibrary&) = delete;
  FreshLibrary& operator=(const FreshLibrary&) = delete;
  ~FreshLibrary() { dlclose(handle_); }

  // The library's own definition of name (the handle's scope, not the program's).
  template <class T>
  T* symbol(const char* name) const {
    void* p = dlsym(handle_, name);
    if (p == nullptr) throw std::runtime_error(std::string("dlsym ") + name + ": " + dlerror());
    return reinterpret_cast<T*>(p);
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  void* handle_ = nullptr;
};
