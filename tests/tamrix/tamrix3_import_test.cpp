// tamrix3's variables seen the way lmsview_step3 sees them: bound at load time and read directly
// from position-independent code, through the GOT. The program's w_ptr is then the library's
// variable itself, not a copy the linker placed in the program.
#include <tamrix3.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

TEST(Tamrix3Import, DirectReadsReachTheLibrarysVariables) {
  void *handle = dlopen("libtamrix3.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr) << "tamrix3 is not bound at load time";
  auto **library_w_ptr = static_cast<float **>(dlsym(handle, "w_ptr"));
  auto *library_w = static_cast<float *>(dlsym(handle, "w"));
  ASSERT_NE(library_w_ptr, nullptr);

  EXPECT_EQ(&w_ptr, library_w_ptr) << "the program reads a copy of w_ptr";
  EXPECT_EQ(w, library_w) << "the program reads a copy of w";
  EXPECT_EQ(w_ptr, w);
  EXPECT_EQ(xbuf_ptr, xbuf);

  // A change made to the library's variable shows in the program's next read.
  float elsewhere[4000] = {};
  float *const at_load = *library_w_ptr;
  *library_w_ptr = elsewhere;
  EXPECT_EQ(w_ptr, elsewhere);
  *library_w_ptr = at_load;
  EXPECT_EQ(w_ptr, w);

  // The first step from load, read back the way the program reads it.
  float out = 0.0f;
  c_routine(0.5f, &out, 0);
  EXPECT_EQ(out, 0.1f);
  EXPECT_EQ(w_ptr[0], 3.0015005e-07f * 0.1f);
  EXPECT_EQ(w[0], w_ptr[0]);
  EXPECT_EQ(xbuf[0], 0.1f);
  dlclose(handle);
}

}  // namespace
