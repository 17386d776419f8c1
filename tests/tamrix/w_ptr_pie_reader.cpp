// Reads tamrix3's w_ptr from ordinary PIE code. Never run: the linker resolves the direct access
// with a copy relocation, which the relocation check shows; it is the case the -fPIC rule for
// programs that read the library's variables avoids.
#include <tamrix3.h>

int main() { return w_ptr == nullptr ? 1 : 0; }
