// Uploads of a new program or configuration program, shared by both agents, and the active
// agent's upload over the manager link.
//
// An upload is announced by "UpgradeCode" or "UpgradeOrvikCfg" (size, time stamp, file name);
// the raw file bytes follow, then an enciphered MD5 digest of them. The file is written into the
// program folder read by read and never held in memory. When the digest matches, a windowed
// agent's program is installed by a shell script that waits for the agent to end, renames the
// new file over the program and starts it again with the same arguments. A service renames the
// new file over its program itself and then re-executes in its own process, so that the service
// manager (which would end a helper left behind by a service that exits) keeps tracking it. A
// configuration program is renamed into place at once.
#pragma once

#include <nettle/md5.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

class TVRClient;

// Sizes an upload may announce, inclusive.
inline constexpr std::int64_t kMinUploadSize = 51201;
inline constexpr std::int64_t kMaxUploadSize = 20971519;
// The configuration program beside the agents.
inline constexpr const char* kConfigProgramName = "orvik_cfg";

struct TUploadRequest {
  bool Cfg = false;  // the configuration program, not the agent's own program
  std::int64_t Size = -1;
  double Date = 0;  // modification time for the file (local date-time)
};

// Checks an upload command. Returns an empty text when it is accepted (request filled), else
// the reply: "501\nInvalid file name. Expected " + the expected name, "501\nWrong FileSize
// value", or "300\n" + the error of a malformed time stamp. programName is the file name of the
// running program; trimLines trims each line of bytes up to 32 at both ends. A name ending in
// ".exe" is compared without that ending.
std::string CheckUploadCommand(const std::string& command, const std::string& params,
                               const std::string& programName, bool trimLines,
                               TUploadRequest& request);

// The upload file in the program folder: created fresh (a stale file is removed first, a
// symbolic link in its place is refused), written and digested read by read.
class TUploadFile {
 public:
  TUploadFile(std::string folder, std::string name);
  ~TUploadFile();
  TUploadFile(const TUploadFile&) = delete;
  TUploadFile& operator=(const TUploadFile&) = delete;

  // Creates the file for the request; throws std::runtime_error with the reason.
  void Begin(const TUploadRequest& request);
  // Writes the bytes of the file that the buffer holds and removes them from it. True when the
  // file is complete; what is left in the buffer then is the digest trailer.
  bool Feed(std::string& buffer);
  bool Complete() const { return FWritten >= FRequest.Size; }
  // Closes the file, sets its modification time and returns the 16-byte MD5 of its bytes.
  std::string Finish();
  // Closes and deletes the file.
  void Discard();

  const std::string& Path() const { return FPath; }
  const std::string& Folder() const { return FFolder; }
  const TUploadRequest& Request() const { return FRequest; }
  std::int64_t Written() const { return FWritten; }

 private:
  void Close();

  std::string FFolder;  // ends with "/"
  std::string FPath;
  TUploadRequest FRequest;
  int FFd = -1;
  std::int64_t FWritten = 0;
  md5_ctx FDigest{};
};

// A text as one single-quoted shell word.
std::string ShellQuote(std::string_view text);

struct TInstallPlan {
  std::string Folder;             // program folder, ends with "/"
  std::string UploadName;         // "orvik$a.upd"
  std::string ScriptName;         // "orvikupd$a.bat"
  std::string ProgramPath;        // the program file that is replaced and started again
  std::vector<std::string> Args;  // its arguments, after the program name
  pid_t WaitPid = 0;              // the running agent; the script waits until it has ended
};

// The install script: waits up to two minutes for the process to end, renames the upload over
// the program and starts it in the program folder with the same arguments.
std::string InstallScriptText(const TInstallPlan& plan);
// Makes the upload executable, writes the script and starts it with /bin/sh in its own session.
// False with the reason in error.
bool StartInstall(const TInstallPlan& plan, std::string& error);
// Copies the upload over the configuration program (through a temporary file and a rename, so
// the old program stays whole when anything fails). The upload stays.
bool ReplaceConfigProgram(const std::string& folder, const std::string& uploadName,
                          std::string& error);

// The running process's arguments after the program name.
std::vector<std::string> CurrentArguments();

// Renames the upload over the program (made executable, with the old program's mode bits).
bool InstallInPlace(const std::string& uploadPath, const std::string& programPath,
                    std::string& error);

// What the agent does after a completed upload.
enum class TUploadOutcome {
  None,     // nothing (refused, or the configuration program)
  Quit,     // the install script waits for the agent to end
  Restart,  // the program file was replaced: a service restarts in its own process
};

// How a completed upload ends, given the deciphered trailer: "300\nWrong CRC\n\r" (the file is
// deleted), "200\n\r", or the install and copy failures. serviceMode chooses the install.
std::string CompleteUpload(TUploadFile& file, const std::string& trailer,
                           const std::string& scriptName, bool serviceMode,
                           TUploadOutcome& outcome);

// The part of a path after its last "/".
std::string FileNameOf(const std::string& path);

// Starts an upload on an active agent's link (the dispatcher's handler for the manager link;
// defined with the dispatcher, so that the passive agent does not pull in the links).
std::string StartActiveUpgrade(TVRClient& link, const std::string& command,
                               const std::string& params);

}  // namespace orvik
