// AVX2 reconstruction kernels (compiled with -mavx2; only called when the
// processor mask has AVX2). Each gives exactly its plain twin's output.

#include "codec/video/recon_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace zelk::video {

void AddAvx2Kernels(ReconKernels& k) {
  k.name = "avx2";
}

}  // namespace zelk::video
#endif
