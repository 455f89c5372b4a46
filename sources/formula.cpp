// The Formula node: runs its byte-code program once per frame on a stack of
// StereoValues in its state block, then advances the time variable.
#include "sources/formula.h"

#include <algorithm>
#include <cstring>

#include "dsp/math_kernels.h"

namespace exm {
namespace {

const StereoValue kOne = StereoValue::both(1.0);
const StereoValue kMinusOne = StereoValue::both(-1.0);
const StereoValue kTwo = StereoValue::both(2.0);

// The value passes through a register the optimiser cannot see into, so
// arithmetic on it happens at run time under the render mode.
inline StereoValue opaque(StereoValue v) {
#if !defined(__wasm__)  // one rounding mode there, at compile time and run time alike
  asm("" : "+x"(v.v));
#endif
  return v;
}

// 1 / 44100 as the render thread divides it (rounding toward zero gives
// 0x3EF7C6F8C751F176, one unit below the nearest double).
inline StereoValue time_step() { return opaque(kOne) / opaque(k::k44100); }

// The immediate of code 0: the float32 whose lowest byte is the code byte,
// widened at run time (a denormal float reads as zero under the render mode).
inline StereoValue immediate(const uint8_t* code) {
  int32_t bits;
  std::memcpy(&bits, code, 4);
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_set1_epi32(bits)));
}

// Triangle of position x with peak p: 2q - 1, q = (1 - x) / (1 - p) past the
// peak, else x / p.
inline StereoValue tri(StereoValue x, StereoValue p) {
  const StereoValue q = select(cmplt(p, x), (kOne - x) / (kOne - p), x / p);
  return kTwo * q - kOne;
}

// The instructions whose result depends on their operands alone (b the top
// entry, a the one below it, c the one below a), shared by the interpreter of
// one frame and that of a period.
template <int Code>
inline StereoValue operation(StereoValue a, StereoValue b, StereoValue c) {
  if constexpr (Code == 1) return b + a;
  if constexpr (Code == 2) return b * a;
  if constexpr (Code == 3) return cmpeq(a, b);
  if constexpr (Code == 4) return cmpneq(a, b);
  if constexpr (Code == 5) return cmplt(b, a);
  if constexpr (Code == 6) return cmple(b, a);
  if constexpr (Code == 7) return and_pd(b, a);
  if constexpr (Code == 8) return or_pd(b, a);
  if constexpr (Code == 9) return cmplt(a, b);
  if constexpr (Code == 10) return cmple(a, b);
  if constexpr (Code == 11) return a - b;
  if constexpr (Code == 12) return a / b;
  if constexpr (Code == 13) return min_pd(a, b);
  if constexpr (Code == 14) return max_pd(a, b);
  if constexpr (Code == 15) return a - floor_pd(a / b) * b;
  if constexpr (Code == 16) return tri(a, b);
  if constexpr (Code == 17) return select(cmplt(a, b), kOne, kMinusOne);
  if constexpr (Code == 18) return (a - c) * b + c;
  if constexpr (Code == 19) return select(c, a, b);  // by the sign bit of c
  if constexpr (Code == 21) return neg_pd(b);
  if constexpr (Code == 22) return abs_pd(b);
  if constexpr (Code == 23) return sqrt_pd(b);
  if constexpr (Code == 24) return StereoValue(_mm_ceil_pd(b));
  if constexpr (Code == 25) return floor_pd(b);
  if constexpr (Code == 26) return b * b;
  if constexpr (Code == 27) return fast_sin(b + k::kHalfPi);
  if constexpr (Code == 28) return fast_sin(b);
  if constexpr (Code == 29) return fast_exp2(b);
  if constexpr (Code == 30) return fast_log2(b);
}

// Every code of `operation`, for the interpreters' switches.
// clang-format off
#define EXM_FORMULA_OPERATIONS(X)                                                      \
  X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15)     \
  X(16) X(17) X(18) X(19) X(21) X(22) X(23) X(24) X(25) X(26) X(27) X(28) X(29) X(30)
// clang-format on

// Runs the program until its end byte. A code that is not an instruction, or
// one the stack cannot serve (too few entries, or no room), ends it there:
// songs never hold such programs (the loader rejects them), and the stack
// stays inside its block whatever the bytes.
void run_program(Node* node, FormulaFields& f) {
  StereoValue* const base = static_cast<StereoValue*>(node->state);
  StereoValue* top = base;  // one past the top entry
  const auto* pc = reinterpret_cast<const uint8_t*>(node->params);
  for (;;) {
    const uint8_t code = *pc;
    const FormulaCode& shape = formula_code(code);
    const ptrdiff_t depth = top - base;
    if (!shape.valid || depth < shape.pops ||
        depth + (shape.pushes - shape.pops) > kFormulaStackEntries)
      return;
    // b is the top entry, a the one below it, c the one below a.
    const StereoValue b = depth >= 1 ? top[-1] : StereoValue();
    const StereoValue a = depth >= 2 ? top[-2] : StereoValue();
    const StereoValue c = depth >= 3 ? top[-3] : StereoValue();
    StereoValue r;
    switch (code) {
      case 0:
        *top++ = immediate(pc);
        pc += 4;
        continue;
#define EXM_CASE(n)            \
  case n:                      \
    r = operation<n>(a, b, c); \
    break;
        EXM_FORMULA_OPERATIONS(EXM_CASE)
#undef EXM_CASE
      case 20: {
        const StereoValue m = cmplt(f.variables[1], a);
        node->aux = m;
        r = and_pd(m, b);
        break;
      }
      case 31:
        r = random_pair();
        break;
      case 32:
        r = k::kPi;
        break;
      case 33:
        r = k::kTwoPi;
        break;
      case 34:
        r = f.variables[1] * k::kTwoPi;
        break;
      case 35:
        r = input_out(node, 0);
        break;
      case 36:
        r = input_out(node, 1);
        break;
      case 37:
        r = current_voice().mod_frequency * k::k44100;
        break;
      case 38:
      case 39:
      case 40:
      case 41:
      case 42:
        r = current_voice().slot(code - 34);
        break;
      case 60:
        r = node->out;
        break;
      case 63:
        r = node->aux;
        break;
      case kFormulaEnd:
        return;
      default:
        if (code >= kFormulaFirstStore) {
          f.variables[code - kFormulaFirstStore] = b;
          --top;
        } else {
          *top++ = f.variables[code - kFormulaFirstLoad - 4];
        }
        ++pc;
        continue;
    }
    // Operands off, the result where the lowest operand was.
    top += shape.pushes - shape.pops;
    top[-1] = r;
    ++pc;
  }
}

void FormulaCompute(Node* node) {
  auto& f = node->fields<FormulaFields>();
  run_program(node, f);
  f.variables[1] = f.variables[1] + time_step();
  node->out = f.variables[0];
}

// ---- A control period at a time --------------------------------------------
// A program runs over a whole period in one pass when a frame's run depends on
// the frames before it through the time alone: it draws no noise, reads
// neither its last output nor its aux, never stores into the time and reads
// any other variable only after storing it in the same run. Every stack entry
// then holds the period's 16 values and every instruction runs over all of
// them: the operations of 16 runs, on the same values, interpreted once.
constexpr int kPeriodStackEntries = 16;
constexpr uint8_t kNoiseCode = 31;
constexpr uint8_t kLastCode = kFormulaFirstLoad;  // the node's last output
constexpr uint8_t kAuxCode = kFormulaFirstLoad + 3;
using Frames = StereoValue[kPeriodFrames];

bool FormulaPeriodFits(const Node* node) {
  const auto* pc = reinterpret_cast<const uint8_t*>(node->params);
  uint32_t stored = 0;  // bit v: variable v has been stored in this run
  int depth = 0;
  for (;;) {
    const uint8_t code = *pc;
    if (code == kFormulaEnd) return true;
    const FormulaCode& shape = formula_code(code);
    if (!shape.valid || depth < shape.pops ||
        depth + (shape.pushes - shape.pops) > kPeriodStackEntries)
      return false;
    depth += shape.pushes - shape.pops;
    if (code == kFormulaImmediate) {
      pc += 4;
      continue;
    }
    if (code == kNoiseCode || code == kLastCode || code == kAuxCode) return false;
    if (code >= kFormulaFirstStore) {
      const int v = code - kFormulaFirstStore;
      if (v == 1) return false;
      stored |= 1u << v;
    } else if (code >= kFormulaFirstLoad + 4) {
      const int v = code - kFormulaFirstLoad - 4;
      if (v != 1 && (stored & (1u << v)) == 0) return false;
    }
    ++pc;
  }
}

inline void fill(StereoValue* r, StereoValue value) {
  for (int j = 0; j < kPeriodFrames; ++j) r[j] = value;
}
inline void copy(StereoValue* r, const StereoValue* from) {
  for (int j = 0; j < kPeriodFrames; ++j) r[j] = from[j];
}

// The period kernel of a program FormulaPeriodFits accepts; each case is the
// frame interpreter's, frame by frame.
void FormulaPeriod(Node* node, const PeriodIo& io) {
  auto& f = node->fields<FormulaFields>();
  Frames stack[kPeriodStackEntries];
  Frames variables[kFormulaVariables];
  Frames time;
  Frames aux;
  const StereoValue step = time_step();
  time[0] = f.variables[1];
  for (int j = 1; j < kPeriodFrames; ++j) time[j] = time[j - 1] + step;
  uint32_t stored = 0;
  bool aux_set = false;
  int top = 0;  // one past the top entry
  const auto* pc = reinterpret_cast<const uint8_t*>(node->params);
  for (uint8_t code = *pc; code != kFormulaEnd; code = *pc) {
    if (code == kFormulaImmediate) {
      fill(stack[top++], immediate(pc));
      pc += 4;
      continue;
    }
    ++pc;
    if (code >= kFormulaFirstStore) {
      const int v = code - kFormulaFirstStore;
      copy(variables[v], stack[--top]);
      stored |= 1u << v;
      continue;
    }
    if (code >= kFormulaFirstLoad + 4) {
      const int v = code - kFormulaFirstLoad - 4;
      copy(stack[top++], v == 1 ? time : variables[v]);
      continue;
    }
    const FormulaCode& shape = formula_code(code);
    // b is the top entry, a the one below it, c the one below a; the result
    // goes where the lowest operand was (or on top, for an operation without one).
    const StereoValue* const b = stack[std::max(top - 1, 0)];
    const StereoValue* const a = stack[std::max(top - 2, 0)];
    const StereoValue* const c = stack[std::max(top - 3, 0)];
    StereoValue* const r = stack[top - shape.pops];
    switch (code) {
#define EXM_CASE(n)                                                                \
  case n:                                                                          \
    for (int j = 0; j < kPeriodFrames; ++j) r[j] = operation<n>(a[j], b[j], c[j]); \
    break;
      EXM_FORMULA_OPERATIONS(EXM_CASE)
#undef EXM_CASE
      case 20:
        for (int j = 0; j < kPeriodFrames; ++j) {
          const StereoValue m = cmplt(time[j], a[j]);
          aux[j] = m;
          r[j] = and_pd(m, b[j]);
        }
        aux_set = true;
        break;
      case 32:
        fill(r, k::kPi);
        break;
      case 33:
        fill(r, k::kTwoPi);
        break;
      case 34:
        for (int j = 0; j < kPeriodFrames; ++j) r[j] = time[j] * k::kTwoPi;
        break;
      case 35:
        copy(r, io.in[0]);
        break;
      case 36:
        copy(r, io.in[1]);
        break;
      case 37:
        fill(r, io.voice->mod_frequency * k::k44100);
        break;
      case 40:  // the trigger: set on the period's first frame only
        fill(r, StereoValue());
        r[0] = io.trigger;
        break;
      default:  // 38, 39, 41, 42: the voice's values, which hold through a period
        fill(r, io.voice->slot(code - 34));
        break;
    }
    top += shape.pushes - shape.pops;
  }
  f.variables[1] = time[kPeriodFrames - 1] + step;
  for (int v = 0; v < kFormulaVariables; ++v) {
    if ((stored & (1u << v)) != 0) f.variables[v] = variables[v][kPeriodFrames - 1];
  }
  if ((stored & 1u) != 0) {
    copy(io.out, variables[0]);
  } else {
    fill(io.out, f.variables[0]);
  }
  node->out = io.out[kPeriodFrames - 1];
  if (aux_set) node->aux = aux[kPeriodFrames - 1];
  if (io.aux != nullptr) {
    if (aux_set) {
      copy(io.aux, aux);
    } else {
      fill(io.aux, node->aux);
    }
  }
}

}  // namespace

std::string ValidateFormula(const NodeImage& node) { return CheckFormulaProgram(node.params); }

std::string WarnFormula(const NodeImage& node) {
  std::string text;
  for (const std::string& place : FormulaZeroDivisions(node.params))
    text += (text.empty() ? "" : "; ") + place;
  return text;
}

bool FormulaDrawsNoise(std::span<const uint16_t> params) {
  const int bytes = MeasureFormulaBytes(params);
  if (bytes < 0) return true;
  for (int k = 0; k < bytes;) {
    const uint8_t code = formula_byte(params, k);
    if (code == FormulaCodeByName("noise")) return true;
    k += code == kFormulaImmediate ? 4 : 1;
  }
  return false;
}

std::span<const KindEntry> FormulaKinds() {
  static constexpr KindEntry kKinds[] = {
      [] {
        KindEntry entry = Pulling<FormulaCompute, 2>(&kFormulaKind, InitStateBlock, FormulaPeriod);
        entry.period_fits = FormulaPeriodFits;
        return entry;
      }(),
  };
  return kKinds;
}

}  // namespace exm
