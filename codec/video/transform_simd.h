#pragma once
// The one-dimensional transform written once over a vector type, for the
// SSE2 and AVX2 kernels. V is a vector of signed 32-bit lanes; Ops supplies
// wrapping add, subtract and (x * k) >> 11 with an arithmetic shift. The
// step order and constants are those of the plain kernel.

namespace zelk::video::simd {

template <typename Ops, typename V>
inline void Transform8(const V x[8], V X[8]) {
  const V e0 = Ops::Add(x[0], x[4]);
  const V e1 = Ops::Sub(x[0], x[4]);
  const V e2 = Ops::Add(x[2], x[6]);
  const V t = Ops::Sub(Ops::MulShr11(Ops::Sub(x[2], x[6]), 2896), e2);
  const V t0 = Ops::Add(e0, e2), t3 = Ops::Sub(e0, e2), t1 = Ops::Add(e1, t), t2 = Ops::Sub(e1, t);
  const V a53 = Ops::Add(x[5], x[3]), a17 = Ops::Add(x[1], x[7]);
  const V d17 = Ops::Sub(x[1], x[7]), d53 = Ops::Sub(x[5], x[3]);
  const V s0 = Ops::Add(a53, a17);
  const V s1 = Ops::Sub(a17, a53);
  const V z = Ops::MulShr11(Ops::Add(d17, d53), 3784);
  const V b1 = Ops::Add(Ops::Sub(Ops::MulShr11(d53, -5352), s0), z);
  const V b2 = Ops::Sub(Ops::MulShr11(s1, 2896), b1);
  const V b3 = Ops::Add(Ops::Sub(Ops::MulShr11(d17, 2217), z), b2);
  X[0] = Ops::Add(t0, s0);
  X[1] = Ops::Add(t1, b1);
  X[2] = Ops::Add(t2, b2);
  X[3] = Ops::Sub(t3, b3);
  X[4] = Ops::Add(t3, b3);
  X[5] = Ops::Sub(t2, b2);
  X[6] = Ops::Sub(t1, b1);
  X[7] = Ops::Sub(t0, s0);
}

}  // namespace zelk::video::simd
