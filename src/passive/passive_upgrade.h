// The passive agent's upload of a new program or configuration program over one connection:
// after the accepted command the connection's bytes are the raw file, then its MD5 digest
// enciphered like a reply of the connection (without a length). The file steps of all
// connections run one at a time; a second upload while one is running is answered "302".
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/upgrade.h"

namespace orvik {

// Trailer bytes beyond this many are not kept (a digest envelope is 48 bytes at most).
inline constexpr std::size_t kMaxUploadTrailer = 4096;

class TPassiveUpload {
 public:
  ~TPassiveUpload();
  TPassiveUpload(const TPassiveUpload&) = delete;
  TPassiveUpload& operator=(const TPassiveUpload&) = delete;

  // Checks the command ("UpgradeCode" or "UpgradeOrvikCfg", permission already granted) and
  // creates "orvik$.upd" in the program folder. Returns the reply; the upload is set in slot
  // only when it is "200\n".
  static std::string Start(const std::string& command, const std::string& params,
                           std::unique_ptr<TPassiveUpload>& slot);

  // Takes bytes read from the connection: file bytes are written, bytes after the file's end
  // are kept as the digest trailer. Throws on a write error.
  void Take(std::string_view bytes);
  // True once trailer bytes have arrived: the transfer ends after this read.
  bool TrailerArrived() const { return !FTrailer.empty(); }
  // Ends the transfer with the trailer deciphered by decrypt (which may throw; the file is then
  // deleted). Returns the final reply and what the agent does next.
  std::string Finish(const std::function<std::string(std::string_view)>& decrypt,
                     TUploadOutcome& outcome);

 private:
  TPassiveUpload();

  TUploadFile FFile;
  std::string FTrailer;
};

}  // namespace orvik
