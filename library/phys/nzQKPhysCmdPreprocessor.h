// The command preprocessor: one pass over an SQL text that collects
// parameter markers (":name") and macro markers ("!name" raw, "&name"
// identifier), substitutes macro values, rewrites parameter markers into the
// DBMS's form, translates escape sequences ("{d ...}", "{fn ...}", ...)
// through the connection metadata and, in full mode, checks bracket balance
// and finds the command kind, the first object after FROM and the position
// of VALUES.
//
// Text is UTF-8: every byte of 0x80 and above is an identifier byte, only
// ASCII letters are upper-cased, and the 255-character limit of a name
// counts characters. Texts from the command generator are final SQL and are
// run with piGeneratedText: copied as they are.
//
// A short-lived object used by one thread: create, set the inputs, Execute,
// read the outputs. The lists and the metadata are not owned and must
// outlive Execute.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "phys/nzQKPhysConnMeta.h"
#include "phys/nzQKPhysSQLTypes.h"
#include "stan/nzQKStanParam.h"

namespace qk {

class TQKPhysPreprocessor {
 public:
  // Longest name of a marker or escape keyword, in characters.
  static constexpr size_t kMaxNameChars = 255;
  // Deepest nesting of raw macro values within each other.
  static constexpr int kMaxMacroDepth = 16;

  // Inputs.
  IQKPhysConnectionMetadata* ConnMetadata = nullptr;
  TQKParams* Params = nullptr;
  TQKMacros* MacrosToFill = nullptr;
  TQKMacros* MacroValues = nullptr;
  TQKPhysPreprocessorInstructions Instructions;
  bool ParamsAsInput = false;
  // Text for the generated-text mode: the command kind it was generated as.
  TQKPhysCommandKind GeneratedKind = skUnknown;
  std::string_view Source;

  // Runs the job. Errors 321-324 and 340; errors of the metadata's escape
  // translation pass through. On error Destination is not produced.
  void Execute();

  // Outputs.
  const std::string& Destination() const noexcept { return dest_; }
  std::string TakeDestination() noexcept { return std::move(dest_); }
  TQKPhysCommandKind DetectedKind() const noexcept { return kind_; }
  const std::string& FromObject() const noexcept { return fromObject_; }
  // 1-based position of the first VALUES word in Destination; 0 when none.
  size_t ValuesPosition() const noexcept { return valuesPos_; }

 private:
  // Scanner state that a nested scan of a macro value saves and restores.
  struct TState {
    const char* p = nullptr;
    const char* end = nullptr;
    bool inBlock = false, inHint = false, inLine = false, inString = false;
    int depth = 0;
    int escDepth = 0;
  };
  enum class TStop : uint8_t { stNone, stArg };

  void Scan(std::string& out, TStop stop, int argDepth);
  void ParamMarker(std::string& out);
  void MacroMarker(std::string& out, char marker);
  void Escape(std::string& out);
  std::string ScanArg();
  std::string ReadName(bool allowQuoted, bool& quoted);
  void ExpandMacroText(std::string& out, const TQKMacro& m);
  void ExpandRaw(std::string& out, const std::string& text, const std::string& name);
  void Analyze();
  int FindParam(const std::string& upper) const;
  void IndexParam(std::string upper, int index);
  char Peek(size_t n = 0) const noexcept { return st_.p + n < st_.end ? st_.p[n] : '\0'; }
  bool Outside() const noexcept { return !st_.inBlock && !st_.inLine && !st_.inString; }
  bool Has(TQKPhysPreprocessorInstruction i) const noexcept { return Instructions.Has(i); }

  TState st_;
  int macroDepth_ = 0;
  int counter_ = 0;
  char quoteOpen_ = 0, quoteClose_ = 0;
  bool hints_ = false;
  int32_t maxNameLength_ = 0;
  TQKPhysParamMarkerKind markerKind_ = pmQuestion;
  // Sorted upper-cased names of the parameters; duplicates allowed.
  std::vector<std::pair<std::string, int>> index_;

  std::string dest_;
  TQKPhysCommandKind kind_ = skOther;
  std::string fromObject_;
  size_t valuesPos_ = 0;
};

}  // namespace qk
