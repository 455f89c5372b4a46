// The Formula node: runs its byte-code program once per frame on a stack of
// StereoValues in its state block, then advances the time variable.
#include "sources/formula.h"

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
    StereoValue r;
    switch (code) {
      case 0:
        *top++ = immediate(pc);
        pc += 4;
        continue;
      case 1:
        r = b + a;
        break;
      case 2:
        r = b * a;
        break;
      case 3:
        r = cmpeq(a, b);
        break;
      case 4:
        r = cmpneq(a, b);
        break;
      case 5:
        r = cmplt(b, a);
        break;
      case 6:
        r = cmple(b, a);
        break;
      case 7:
        r = and_pd(b, a);
        break;
      case 8:
        r = or_pd(b, a);
        break;
      case 9:
        r = cmplt(a, b);
        break;
      case 10:
        r = cmple(a, b);
        break;
      case 11:
        r = a - b;
        break;
      case 12:
        r = a / b;
        break;
      case 13:
        r = min_pd(a, b);
        break;
      case 14:
        r = max_pd(a, b);
        break;
      case 15:
        r = a - floor_pd(a / b) * b;
        break;
      case 16:
        r = tri(a, b);
        break;
      case 17:
        r = select(cmplt(a, b), kOne, kMinusOne);
        break;
      case 18: {
        const StereoValue c = top[-3];
        r = (a - c) * b + c;
        break;
      }
      case 19:
        r = select(top[-3], a, b);
        break;  // by the sign bit of c
      case 20: {
        const StereoValue m = cmplt(f.variables[1], a);
        node->aux = m;
        r = and_pd(m, b);
        break;
      }
      case 21:
        r = neg_pd(b);
        break;
      case 22:
        r = abs_pd(b);
        break;
      case 23:
        r = sqrt_pd(b);
        break;
      case 24:
        r = _mm_ceil_pd(b);
        break;
      case 25:
        r = floor_pd(b);
        break;
      case 26:
        r = b * b;
        break;
      case 27:
        r = fast_sin(b + k::kHalfPi);
        break;
      case 28:
        r = fast_sin(b);
        break;
      case 29:
        r = fast_exp2(b);
        break;
      case 30:
        r = fast_log2(b);
        break;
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
      Pulling<FormulaCompute, 2>(&kFormulaKind, InitStateBlock),
  };
  return kKinds;
}

}  // namespace exm
