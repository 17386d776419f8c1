// A model the identification step can run on in a test: its own arrays over the vexel kernels.
#pragma once

#include <vexel.h>

#include <vector>

#include "display_share.h"

struct VexelModel {
  std::vector<float> xbuf = std::vector<float>(2 * lmsview::N);
  std::vector<float> w = std::vector<float>(lmsview::N);
  float* delay_line() { return xbuf.data(); }
  float* coefficients() { return w.data(); }
  float fir(float x, int64_t* index) { return vexel_fir(x, xbuf.data(), w.data(), lmsview::N, index); }
  void lms(float alpha, int64_t index) { vexel_lms(w.data(), alpha, xbuf.data(), lmsview::N, index); }
};
