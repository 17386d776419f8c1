// A program that defines and exports tamrix3's names itself (w, xbuf, c_routine, pn_xorshift)
// shadows them for every lookup in the process. tamrix3 must still step its own arrays with its
// own generator, and its pointer variables must still point at its own arrays. The same test runs
// against a deliberately unfenced build of the library, where each of these references ends up
// in the program: that is the difference the fence makes.
#include <tamrix3.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "fresh_library.h"

namespace {
int program_generator_calls = 0;
}

extern "C" {
// The program's own definitions under the library's names, exported by linking with -rdynamic.
float w[4000];
float xbuf[8000];
int32_t pn_xorshift(void) {
  ++program_generator_calls;
  return -1;
}
void c_routine(float, float *, int32_t) {}
}

namespace {

constexpr float kSentinel = 0.5f;

struct Reach {
  bool w_ptr_to_program = false;
  bool xbuf_ptr_to_program = false;
  bool step_draws_from_program = false;
  bool step_writes_program_arrays = false;
  bool reset_clears_program_arrays = false;
  bool operator==(const Reach &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Reach &r) {
  return os << "{w_ptr " << r.w_ptr_to_program << ", xbuf_ptr " << r.xbuf_ptr_to_program
            << ", generator " << r.step_draws_from_program << ", step " << r.step_writes_program_arrays
            << ", reset " << r.reset_clears_program_arrays << "}";
}

bool program_arrays_hold(float v) {
  return std::all_of(std::begin(w), std::end(w), [v](float f) { return f == v; }) &&
         std::all_of(std::begin(xbuf), std::end(xbuf), [v](float f) { return f == v; });
}

TEST(Interposition, ProgramDefinitionsAndTheLibrarysOwnState) {
  std::fill(std::begin(w), std::end(w), kSentinel);
  std::fill(std::begin(xbuf), std::end(xbuf), kSentinel);
  FreshLibrary lib(LIBRARY_PATH);
  auto *library_c_routine = lib.symbol<decltype(::c_routine)>("c_routine");
  ASSERT_NE(library_c_routine, &::c_routine);
  float *library_w = lib.symbol<float>("w");
  float *library_xbuf = lib.symbol<float>("xbuf");

  Reach reach;
  reach.w_ptr_to_program = *lib.symbol<float *>("w_ptr") == w;
  reach.xbuf_ptr_to_program = *lib.symbol<float *>("xbuf_ptr") == xbuf;

  float out = 0.0f;
  library_c_routine(0.5f, &out, 0);
  reach.step_draws_from_program = program_generator_calls > 0;
  reach.step_writes_program_arrays = !program_arrays_hold(kSentinel);

  std::fill(std::begin(w), std::end(w), kSentinel);
  std::fill(std::begin(xbuf), std::end(xbuf), kSentinel);
  library_c_routine(0.0f, &out, 1);
  reach.reset_clears_program_arrays = program_arrays_hold(0.0f);

#if LIBRARY_FENCED
  EXPECT_EQ(reach, Reach{});
  // The step ran on the library's arrays with the library's first excitation value.
  EXPECT_EQ(out, 0.1f);
  EXPECT_EQ(*lib.symbol<float *>("w_ptr"), library_w);
  EXPECT_EQ(*lib.symbol<float *>("xbuf_ptr"), library_xbuf);
#else
  EXPECT_EQ(reach, (Reach{true, true, true, true, true}));
  EXPECT_EQ(out, -0.1f);
  EXPECT_NE(library_w, w);
  EXPECT_NE(library_xbuf, xbuf);
#endif
}

}  // namespace
