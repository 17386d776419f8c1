// tamrix2 against the shared routine behaviour: the test owns the delay line and the coefficients
// and hands them to every call, as the program does.
#include <tamrix2.h>

#include "fresh_library.h"
#include "routine_behaviour.h"

namespace {

class Tamrix2 {
 public:
  void call(float x, float* out, int32_t mode) { c_routine_(x, out, xbuf_.data(), w_.data(), mode); }
  int32_t pn_xorshift() { return pn_xorshift_(); }
  float* xbuf() { return xbuf_.data(); }
  float* w() { return w_.data(); }

 private:
  FreshLibrary lib_{TAMRIX2_PATH};
  decltype(&::c_routine) c_routine_ = lib_.symbol<decltype(::c_routine)>("c_routine");
  decltype(&::pn_xorshift) pn_xorshift_ = lib_.symbol<decltype(::pn_xorshift)>("pn_xorshift");
  alignas(64) std::array<float, 2 * nlms_ref::kTaps> xbuf_{};
  alignas(64) std::array<float, nlms_ref::kTaps> w_{};
};

}  // namespace

namespace routine_behaviour {
INSTANTIATE_TYPED_TEST_SUITE_P(Tamrix2, RoutineBehaviour, Tamrix2);
}
