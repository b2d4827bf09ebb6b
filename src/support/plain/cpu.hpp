// What the processor runs, for the kernels that have a faster form compiled
// for newer processors (`__attribute__((target("avx2")))`) and choose it at
// run time. The one place the processor is asked: every kernel that
// chooses asks here. Checked once per process; false on processors other
// than x86.
#pragma once

namespace kv::cpu {

// The processor runs AVX2 instructions.
bool has_avx2();

// The processor runs AVX2 and FMA (fused multiply-add) instructions.
bool has_avx2_fma();

} // namespace kv::cpu
