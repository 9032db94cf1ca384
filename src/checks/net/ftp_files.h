// Files on FTP, FTPS (TLS from the start) and SFTP servers, for the file-existence test: one
// file by its path, or the best entry of a folder when the path ends in a macro such as
// "%newestfile%". FTP and FTPS go through libcurl, SFTP through libssh2.
//
// The URL is "scheme://[user[:password]@]host[:port]/path", optionally followed by a blank and
// "[MDY]", "[DMY]", "[YMD]" or "[YDM]", the order of numeric dates in the server's listing.
// FTPS servers must pass the certificate rule of tls_trust.h and SFTP servers the pinned
// host-key rule of ssh_known_hosts.h before the password is sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/dates.h"

namespace orvik {

// Which entry a folder scan keeps.
enum TFtpScanMode : uint8_t {
  fsmSpecific = 0,
  fsmNewestFile,
  fsmNewestFolder,
  fsmOldestFile,
  fsmOldestFolder,
  fsmSmallestFile,
  fsmLargestFile
};

// One line of a long FTP listing, in the Unix form ("-rw-r--r-- 1 u g 1234 Jan 05 12:34 name")
// or the DOS form ("01-05-21  12:34PM  <DIR>  name"). TimeText is the date and time as they
// stand, with single blanks, for ParseListDate.
struct TFtpListEntry {
  std::string Name;
  bool IsDir = false;
  int64_t Size = 0;
  std::string TimeText;
};

// False for lines that are neither form (totals, blank lines, garbage).
bool ParseFtpListLine(std::string_view line, TFtpListEntry& entry);

// The state of one check, and the rule by which a scan keeps its best entry.
class TFTPTestClass {
 public:
  struct TFileRec {
    std::string Name;
    int64_t Size = 0;
    TDateTime Time = 0;
  };

  // Takes a trailing " [DMY]" (or another order, upper case only) off the URL into
  // DateFormat; "MDY" without one.
  void TakeDateFormat(std::string& url);
  // Sets the scan mode by the first macro the path holds (any letter case) and cuts the path
  // where it starts.
  void TakeMacro(std::string& path);

  // Runs the check. True when found (FileRec holds the entry); otherwise error says why, and is
  // empty when the server simply has no such file.
  bool Scan(const std::string& url, const std::string& password, int timeoutSeconds,
            std::string& error);

  // One listing entry of a folder scan; type: 0 file, 1 folder, anything else neither.
  void Offer(const std::string& name, int type, int64_t size, TDateTime time);
  // One line of an FTP listing; lines that do not parse are skipped.
  void OfferListLine(std::string_view line);
  // Whether an entry of this time and size beats FileRec in the scan mode.
  bool IsBetter(TDateTime time, int64_t size) const;

  TFileRec FileRec;
  bool foundflag = false;
  TFtpScanMode scanmode = fsmSpecific;
  std::string DateFormat = "MDY";
};

// The check as the file-existence test calls it: name (without folders), size and time when
// found; an error text otherwise, empty when the file is simply not there.
bool RunFtpTest(const std::string& url, const std::string& password, int timeoutSeconds,
                std::string& fileName, int64_t& size, TDateTime& time, std::string& error);

}  // namespace orvik
