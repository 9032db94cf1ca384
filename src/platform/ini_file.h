// Profile (INI) files with the semantics of the Windows profile functions: section header lines
// "[name]", then "key=value" lines. Section and key names compare without regard to case; a key
// that is missing reads as the caller's default, a key present with an empty value reads as empty.
//
// `TIniFile` works one key at a time and keeps nothing between calls: every read opens and parses
// the file, every write reads, changes and rewrites it. A rewrite never leaves a half-written
// file: the new content goes to a temporary file beside the old one, which is then renamed into
// place, so a reader sees either the old or the new file. `TIniDocument` is the parsed content on
// which both work; `TIniFile::Snapshot` and `TIniFile::Update` let a caller read or change many
// keys against one consistent copy of the file.
//
// Files are 8-bit text (the ANSI code page; bytes are kept as they are), optionally behind a UTF-8
// byte-order mark, or UTF-16 with a byte-order mark (little-endian FF FE, as the system's editors
// save "Unicode", or big-endian FE FF). The values of a UTF-16 file are read as ANSI text, with
// "?" for a character the code page lacks, as the system's 8-bit profile calls read them; a
// rewrite keeps the file's encoding and writes every line it does not change back as it was.
// Lines end with CR LF, LF or a lone CR, each line keeping its own end through a rewrite; a line
// the agent adds ends the way most lines of the file end (CR LF in a file without line ends).
// File names are UTF-8.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions.h"

namespace orvik::platform {

// A profile file could not be written. The message is "Unable to write to " and the file name,
// followed by ": " and the reason: the system's text of the failing call's error, or what is
// wrong with a rejected name, value or file; `SysError` holds the errno of the failing call (0
// for a rejected name, value or file).
class EIniFileException : public EOrvikError {
 public:
  EIniFileException(const std::string& message, int sysError)
      : EOrvikError(message), FSysError(sysError) {}
  int SysError() const { return FSysError; }

 private:
  int FSysError;
};

// Strict integer conversion of a stored value: optional blanks, an optional sign, then decimal
// digits, or "$", "0x" or "0X" followed by hex digits, and nothing after them. Decimal values
// must fit 32 bits; hex values of up to 32 bits wrap into the signed range ("$FFFFFFFF" is -1).
bool TryParseProfileInteger(std::string_view text, int32_t& value);

// The loose conversion of the system's profile-integer call: leading blanks, an optional sign,
// then as many decimal digits as follow; a text without digits gives 0.
int32_t ParseProfileIntLoose(std::string_view text);

// True when the two names are equal without regard to case (ASCII and the Windows-1252
// letters).
bool ProfileNamesEqual(std::string_view a, std::string_view b);

// How a file's text is stored; Serialize writes it back the same way.
enum class TIniEncoding { kAnsi, kUtf8Bom, kUtf16LE, kUtf16BE };

class TIniDocument {
 public:
  TIniDocument() = default;
  // Parses file content. Lines end with CR LF, LF or a lone CR (LF CR is two line ends); every
  // line is kept with its own line end so that a rewrite changes only the lines it must. A
  // byte-order mark at the start selects the encoding (see above) and is kept for Serialize. In
  // a UTF-16 file a last odd byte, half a character, is kept and written back last.
  static TIniDocument Parse(std::string_view content);
  // The content in the encoding it was read in: every line with its own line end (the last one
  // without an end when it had none), added lines with the file's usual line end.
  std::string Serialize() const;
  TIniEncoding Encoding() const { return FEncoding; }

  // The stored value, without the blanks around it and without one pair of enclosing quotes
  // (" or '); empty when the section or the key does not exist. The first section and the first
  // key of a name count.
  std::optional<std::string> ReadValue(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def) const;
  // Missing or not a number (see TryParseProfileInteger): the default.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  // Read as an integer; true when it is not 0.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;
  // Missing or empty: the default; otherwise ParseProfileIntLoose of the value.
  int32_t ReadProfileInt(std::string_view section, std::string_view key, int32_t def) const;

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  // Section names in file order (each name once), and the key names of one section.
  std::vector<std::string> ReadSections() const;
  std::vector<std::string> ReadSection(std::string_view section) const;

  // Sets a key; creates the section at the end and the key at the end of its section when they
  // do not exist. Throws EIniFileException (with `fileName` in the message) for a name that is
  // empty or holds a line break, "=" (keys) or "]" (sections), and for a value with a line
  // break, since those would change the file's structure.
  void WriteString(std::string_view section, std::string_view key, std::string_view value,
                   std::string_view fileName = {});
  void WriteInteger(std::string_view section, std::string_view key, int32_t value,
                    std::string_view fileName = {});
  void WriteBool(std::string_view section, std::string_view key, bool value,
                 std::string_view fileName = {});
  // Removes every line of the key in its (first) section; nothing when it does not exist.
  void DeleteKey(std::string_view section, std::string_view key);
  // Removes every section of that name with its lines.
  void EraseSection(std::string_view section);

 private:
  enum class TLineEnd : uint8_t { kNone, kCrLf, kLf, kCr };
  struct TLine {
    std::string FText;  // the line without its line end, as 8-bit text
    // UTF-16 file: the line's bytes as read, written back in place of FText while the line is
    // unchanged, so that characters the ANSI code page lacks survive a rewrite. Empty otherwise.
    std::string FOriginal;
    // How the line ends in the file; only the last line can have none.
    TLineEnd FEnd = TLineEnd::kNone;
  };
  // The line end most lines of the file have (the first of them met on a tie); CR LF when no
  // line has one.
  TLineEnd UsualLineEnd() const;
  // Inserts a new line before index `at` with the file's usual line end; a line before it that
  // had no end (the last line of a file without a final line end) gets that end too.
  void InsertLine(size_t at, std::string text);
  // The lines of a UTF-16 file's content after its byte-order mark (FEncoding set).
  void ParseUtf16(std::string_view body);
  // Index range [first, last) of the body of the first section of that name; false when absent.
  bool FindSection(std::string_view section, size_t& header, size_t& first, size_t& last) const;
  std::vector<TLine> FLines;
  TIniEncoding FEncoding = TIniEncoding::kAnsi;
  std::string FOddByte;  // UTF-16 file: a last byte that is half a character, kept as it was
};

class TIniFile {
 public:
  explicit TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}
  const std::string& FileName() const { return FFileName; }

  // The file as it is now; an empty document when it does not exist or cannot be read.
  TIniDocument Snapshot() const;
  // Reads the file, lets `change` edit it and writes it back in one atomic replacement. Writes
  // from the same process are serialised so that no change is lost. Throws EIniFileException,
  // also for a file with a byte of value zero and no UTF-16 byte-order mark, which is left as it
  // is.
  void Update(const std::function<void(TIniDocument&)>& change) const;

  std::optional<std::string> ReadValue(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def) const;
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;
  int32_t ReadProfileInt(std::string_view section, std::string_view key, int32_t def) const;
  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  std::vector<std::string> ReadSections() const;
  std::vector<std::string> ReadSection(std::string_view section) const;

  void WriteString(std::string_view section, std::string_view key, std::string_view value) const;
  void WriteInteger(std::string_view section, std::string_view key, int32_t value) const;
  void WriteBool(std::string_view section, std::string_view key, bool value) const;
  void DeleteKey(std::string_view section, std::string_view key) const;
  void EraseSection(std::string_view section) const;

 private:
  std::string FFileName;
};

// Reads a whole file; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& fileName, std::string& content);
// Replaces a file with `content` through a temporary file in the same folder and a rename; a
// symbolic link is followed to the file it names. An existing file's owner, group and permission
// bits are kept; when the owner or group cannot be given to the new file (the process may not),
// nothing is replaced and `detail`, when given, says so. A file that did not exist gets
// `newFileMode`, whatever the umask. Returns 0 or the errno of the failing call.
int WriteFileAtomic(const std::string& fileName, std::string_view content, mode_t newFileMode,
                    std::string* detail = nullptr);

}  // namespace orvik::platform
