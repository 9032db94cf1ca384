#include "passive/passive_upgrade.h"

#include <algorithm>
#include <mutex>

#include "core/agent_log.h"
#include "core/service_mode.h"
#include "core/status_record.h"

namespace orvik {

namespace {

constexpr const char* kPassiveUploadName = "orvik$.upd";
constexpr const char* kPassiveScriptName = "orvikupd$$.bat";

// The file steps of all connections run under this lock, one at a time.
std::mutex& UploadLock() {
  static auto* m = new std::mutex();
  return *m;
}

// Set while an upload owns "orvik$.upd": a second one would remove the file under the first.
bool gUploadRunning = false;

}  // namespace

TPassiveUpload::TPassiveUpload() : FFile(ProgramFolder(), kPassiveUploadName) {}

TPassiveUpload::~TPassiveUpload() {
  std::lock_guard<std::mutex> g(UploadLock());
  gUploadRunning = false;
}

std::string TPassiveUpload::Start(const std::string& command, const std::string& params,
                                  std::unique_ptr<TPassiveUpload>& slot) {
  TUploadRequest request;
  std::string reply = CheckUploadCommand(command, params, FileNameOf(ProgramPath()), true, request);
  if (!reply.empty()) return reply;
  std::unique_ptr<TPassiveUpload> upload;
  {
    std::lock_guard<std::mutex> g(UploadLock());
    if (gUploadRunning) return "302\n";
    gUploadRunning = true;
  }
  // From here on the object's end clears the running mark, whatever happens.
  upload.reset(new TPassiveUpload());
  try {
    std::lock_guard<std::mutex> g(UploadLock());
    upload->FFile.Begin(request);
  } catch (const std::exception& e) {
    return "300\n" + std::string(e.what());
  }
  slot = std::move(upload);
  return "200\n";
}

void TPassiveUpload::Take(std::string_view bytes) {
  std::lock_guard<std::mutex> g(UploadLock());
  if (!FFile.Complete()) {
    std::string buffer(bytes);
    FFile.Feed(buffer);
    FTrailer += buffer.substr(0, kMaxUploadTrailer - std::min(FTrailer.size(), kMaxUploadTrailer));
    return;
  }
  if (FTrailer.size() < kMaxUploadTrailer)
    FTrailer.append(bytes.substr(0, kMaxUploadTrailer - FTrailer.size()));
}

std::string TPassiveUpload::Finish(const std::function<std::string(std::string_view)>& decrypt,
                                   TUploadOutcome& outcome) {
  outcome = TUploadOutcome::None;
  std::lock_guard<std::mutex> g(UploadLock());
  std::string trailer;
  try {
    trailer = decrypt(FTrailer);
  } catch (...) {
    FFile.Finish();
    FFile.Discard();
    throw;
  }
  return CompleteUpload(FFile, trailer, kPassiveScriptName, ServiceMode.load(), outcome);
}

}  // namespace orvik
