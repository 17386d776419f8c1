// tamrix3 against the shared routine behaviour, on the arrays it exports, and the contract of its
// exported data: the pointer variables, and arrays a caller may read and write.
#include <tamrix3.h>

#include "fresh_library.h"
#include "routine_behaviour.h"

namespace {

using nlms_ref::bits;
constexpr int64_t N = nlms_ref::kTaps;

class Tamrix3 {
 public:
  void call(float x, float* out, int32_t mode) { c_routine_(x, out, mode); }
  int32_t pn_xorshift() { return pn_xorshift_(); }
  float* xbuf() { return xbuf_; }
  float* w() { return w_; }
  float** w_ptr() { return w_ptr_; }
  float** xbuf_ptr() { return xbuf_ptr_; }

 private:
  FreshLibrary lib_{TAMRIX3_PATH};
  decltype(&::c_routine) c_routine_ = lib_.symbol<decltype(::c_routine)>("c_routine");
  decltype(&::pn_xorshift) pn_xorshift_ = lib_.symbol<decltype(::pn_xorshift)>("pn_xorshift");
  float* w_ = lib_.symbol<float>("w");
  float* xbuf_ = lib_.symbol<float>("xbuf");
  float** w_ptr_ = lib_.symbol<float*>("w_ptr");
  float** xbuf_ptr_ = lib_.symbol<float*>("xbuf_ptr");
};

class Tamrix3Data : public routine_behaviour::RoutineBehaviour<Tamrix3> {};

TEST_F(Tamrix3Data, PointersHoldTheArraysFromLoadOn) {
  EXPECT_EQ(*lib->w_ptr(), lib->w());
  EXPECT_EQ(*lib->xbuf_ptr(), lib->xbuf());
  EXPECT_TRUE(all_zero(*lib->w_ptr(), N));
  EXPECT_TRUE(all_zero(*lib->xbuf_ptr(), 2 * N));

  float out = 0.0f;
  lib->call(0.5f, &out, 0);
  EXPECT_EQ((*lib->w_ptr())[0], routine_behaviour::kFirstAlpha * routine_behaviour::kPlus);
}

// The pointers are for callers only: the step keeps working on the library's arrays and never
// writes the pointers back, wherever a caller has pointed them.
TEST_F(Tamrix3Data, ReassignedPointersRedirectNothing) {
  alignas(64) static float decoy_w[N];
  alignas(64) static float decoy_xbuf[2 * N];
  std::fill_n(decoy_w, N, 3.0f);
  std::fill_n(decoy_xbuf, 2 * N, 3.0f);
  *lib->w_ptr() = decoy_w;
  *lib->xbuf_ptr() = decoy_xbuf;

  for (int n = 0; n < 50; ++n) ASSERT_TRUE(step_both(n % 2 ? 0.25f : -0.125f)) << "step " << n;
  float out = 7.0f;
  lib->call(0.0f, &out, 1);
  twin.reset();
  ASSERT_TRUE(step_both(0.5f));

  EXPECT_EQ(*lib->w_ptr(), decoy_w);
  EXPECT_EQ(*lib->xbuf_ptr(), decoy_xbuf);
  EXPECT_TRUE(std::all_of(decoy_w, decoy_w + N, [](float v) { return v == 3.0f; }));
  EXPECT_TRUE(std::all_of(decoy_xbuf, decoy_xbuf + 2 * N, [](float v) { return v == 3.0f; }));
}

TEST_F(Tamrix3Data, ResetReadsAsZerosThroughThePointers) {
  for (int n = 0; n < 20; ++n) ASSERT_TRUE(step_both(0.5f));
  lib->w()[N - 1] = 1.0f;  // a caller's write to the last coefficient must be cleared too
  lib->xbuf()[2 * N - 1] = 1.0f;
  float out = 0.0f;
  lib->call(0.0f, &out, 1);
  EXPECT_TRUE(all_zero(*lib->xbuf_ptr(), 2 * N));
  EXPECT_TRUE(all_zero(*lib->w_ptr(), N));
}

// The exported arrays are the model itself, not copies: what a caller writes between calls is
// what the next step filters and adapts.
TEST_F(Tamrix3Data, CallerWritesToTheExportedArraysFeedTheNextStep) {
  for (int n = 0; n < 10; ++n) ASSERT_TRUE(step_both(0.5f));
  for (int64_t k = 0; k < N; k += 97) {
    lib->w()[k] = twin.w[k] = 0.01f * static_cast<float>(k % 13);
  }
  lib->xbuf()[5] = twin.xbuf[5] = -0.75f;
  lib->xbuf()[N + 5] = twin.xbuf[N + 5] = -0.75f;
  for (int n = 0; n < 10; ++n) ASSERT_TRUE(step_both(0.5f)) << "step " << n;
}

}  // namespace

namespace routine_behaviour {
INSTANTIATE_TYPED_TEST_SUITE_P(Tamrix3, RoutineBehaviour, Tamrix3);
}
