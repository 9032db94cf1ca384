#include "checks/host/active_scripts.h"

#include <map>
#include <mutex>

#include "checks/net/target_host.h"
#include "common/server_vocabulary.h"
#include "common/text.h"
#include "common/system_helpers.h"
#include "core/request_text.h"
#include "core/settings.h"
#include "platform/child_run.h"

namespace orvik {

namespace {

constexpr size_t kRunnerOutputLimit = 8u << 20;
constexpr const char* kRunnerHeapLimit = "67108864";

std::mutex& RunnerPathLock() {
  static std::mutex lock;
  return lock;
}

std::string& RunnerPathOverride() {
  static std::string path;
  return path;
}

// One script at a time in the whole process.
std::mutex& ScriptLock() {
  static std::mutex lock;
  return lock;
}

// The fields of one report: "<name> <length>\n<value>\n" after the header line.
bool ParseFields(std::string_view text, std::map<std::string, std::string>& fields) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t blank = text.find(' ', pos);
    if (blank == std::string_view::npos || blank == pos || blank - pos > 32) return false;
    std::string name(text.substr(pos, blank - pos));
    size_t lf = text.find('\n', blank + 1);
    if (lf == std::string_view::npos || lf == blank + 1 || lf - blank - 1 > 10) return false;
    size_t length = 0;
    for (size_t i = blank + 1; i < lf; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      length = length * 10 + static_cast<size_t>(text[i] - '0');
    }
    size_t start = lf + 1;
    if (length > text.size() - start || text.size() - start - length < 1 ||
        text[start + length] != '\n') {
      return false;
    }
    fields[name] = std::string(text.substr(start, length));
    pos = start + length + 1;
  }
  return true;
}

bool NumberField(const std::map<std::string, std::string>& fields, const char* name,
                 int32_t& value) {
  auto it = fields.find(name);
  return it != fields.end() && StrToIntStrict(it->second, value);
}

bool TextField(const std::map<std::string, std::string>& fields, const char* name,
               std::u16string& value) {
  auto it = fields.find(name);
  if (it == fields.end()) return false;
  value = Utf8ToWide(it->second);
  return true;
}

bool ParseValue(const std::string& type, const std::string& value, TVariant& out) {
  if (type == "undefined") {
    out = TVariant(TVarEmpty{});
  } else if (type == "null") {
    out = TVariant(TVarNull{});
  } else if (type == "boolean") {
    if (value != "true" && value != "false") return false;
    out = TVariant(value == "true");
  } else if (type == "number") {
    // The texts the interpreter itself gives the values that are not finite numbers.
    if (value == "nan" || value == "-nan") {
      out = TVariant(std::u16string(u"NaN"));
    } else if (value == "inf" || value == "-inf") {
      out = TVariant(std::u16string(value[0] == '-' ? u"-Infinity" : u"Infinity"));
    } else {
      try {
        out = TVariant(DotStrToFloat(value));
      } catch (const EConvertError&) {
        return false;
      }
    }
  } else if (type == "string") {
    out = TVariant(Utf8ToWide(value));
  } else {
    return false;
  }
  return true;
}

std::u16string Widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace

bool ParseScriptRunnerOutput(std::string_view output, TScriptReport& report) {
  report = TScriptReport();
  size_t lf = output.find('\n');
  if (lf == std::string_view::npos) return false;
  std::string_view header = output.substr(0, lf);
  std::map<std::string, std::string> fields;
  if (!ParseFields(output.substr(lf + 1), fields)) return false;
  if (header == "result") {
    auto type = fields.find("type");
    auto value = fields.find("value");
    if (type == fields.end() || value == fields.end()) return false;
    if (!ParseValue(type->second, value->second, report.FValue)) return false;
    report.FOk = true;
    return true;
  }
  if (header != "error") return false;
  return NumberField(fields, "number", report.FNumber) &&
         TextField(fields, "source", report.FSource) &&
         TextField(fields, "description", report.FDescription) &&
         TextField(fields, "text", report.FText) && NumberField(fields, "line", report.FLine) &&
         NumberField(fields, "column", report.FColumn);
}

std::u16string ScriptErrorReport(const TScriptReport& report) {
  return u"Error in script:\r\n"
         u"Error number\t:" +
         Widen(std::to_string(report.FNumber)) +
         u"\r\n"
         u"Source      \t:" +
         report.FSource +
         u"\r\n"
         u"Description \t:" +
         report.FDescription +
         u"\r\n"
         u"Text        \t:" +
         report.FText +
         u"\r\n"
         u"Line        \t:" +
         Widen(std::to_string(report.FLine)) +
         u"\r\n"
         u"Column      \t:" +
         Widen(std::to_string(report.FColumn));
}

std::string ScriptRunnerPath() {
  {
    std::lock_guard<std::mutex> g(RunnerPathLock());
    if (!RunnerPathOverride().empty()) return RunnerPathOverride();
  }
  return ExecutableFolder() + "orvik_script";
}

void SetScriptRunnerPath(const std::string& path) {
  std::lock_guard<std::mutex> g(RunnerPathLock());
  RunnerPathOverride() = path;
}

void RunActiveScript(const std::u16string& script, const std::u16string& language,
                     int32_t timeoutMs, std::u16string& result, std::u16string& errorText) {
  result.clear();
  errorText.clear();
  std::lock_guard<std::mutex> g(ScriptLock());
  std::string lang = WideToUtf8(language);
  for (char& c : lang) c = LocaleLower(c);
  if (lang != "jscript" && lang != "javascript") {
    errorText = u"Script language \"" + language + u"\" is not supported on this platform";
    return;
  }
  int64_t cap = AgentSettings()->ActiveScriptTimeoutCap;
  if (cap <= 0) cap = 60;
  cap *= 1000;
  const int64_t limit = timeoutMs <= 0 || timeoutMs > cap ? cap : timeoutMs;

  platform::TChildRunOptions options;
  options.FUseInputText = true;
  options.FInputText = WideToUtf8(script);
  options.FCaptureOutput = true;
  options.FCaptureStdErr = false;
  std::string output;
  options.FOnOutput = [&output](const char* data, size_t size) {
    if (output.size() + size <= kRunnerOutputLimit) output.append(data, size);
  };
  options.FTimeoutMs = limit;
  const std::vector<std::string> argv = {ScriptRunnerPath(), "--heap-limit", kRunnerHeapLimit,
                                         "--cpu-seconds", std::to_string(limit / 1000 + 1)};
  platform::TChildRunResult run = platform::RunChild(argv, options);
  if (run.FEnd == platform::TChildEnd::StartFailed) {
    errorText = u"The script runner could not be started: " +
                GetSysErrorText(static_cast<uint32_t>(run.FError));
    return;
  }
  if (run.FEnd == platform::TChildEnd::TimedOut) {
    errorText = u"The script did not finish within " + Widen(std::to_string(limit)) + u" ms";
    return;
  }
  TScriptReport report;
  if (run.FEnd != platform::TChildEnd::Exited || !ParseScriptRunnerOutput(output, report)) {
    errorText = u"The script ended without a result (exit code " +
                Widen(std::to_string(run.FExitCode)) + u")";
    return;
  }
  if (report.FOk) {
    result = VariantToText(report.FValue, kCpAcp);
  } else if (report.FNumber != 0) {
    errorText = ScriptErrorReport(report);
  } else {
    // No error number: the message alone (never empty, or the test would read as passed).
    errorText = !report.FDescription.empty() ? report.FDescription
                : !report.FSource.empty()    ? report.FSource
                                             : u"Error in script";
  }
}

void HandleScript(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!AgentSettings()->Tests.Script) {
    reply = "600\ntest is not allowed";
    return;
  }
  const std::string script = GetLineN(params, 1, true);
  const std::string language = GetLineN(params, 2, true);
  int32_t timeoutMs = 0;
  if (script.empty()) {
    reply = "501\nScript to execute is not specified";
    return;
  }
  if (language.empty()) {
    reply = "501\nLanguage of the script is not specified";
    return;
  }
  if (!StrToIntStrict(GetLineN(params, 3, true), timeoutMs)) {
    reply = "501\nWrong timeout value";
    return;
  }
  host.Fhost.clear();
  host.NewIP = ResolveTargetHost(host.Fhost);
  std::u16string result, errorText;
  RunActiveScript(AnsiToWide(UnescapeCRLF(script)), AnsiToWide(language), timeoutMs, result,
                  errorText);
  host.hostOk = errorText.empty();
  reply = host.hostOk ? "200\n" + EscapeCRLF(WideToAnsi(result))
                      : "301\n" + EscapeCRLF(WideToAnsi(errorText));
}

}  // namespace orvik
