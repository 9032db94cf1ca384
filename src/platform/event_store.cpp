#include "platform/event_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/host_paths.h"
#include "platform/os_sid.h"

namespace orvik::platform {

namespace {

uint32_t Get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void Set32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutText(std::string& out, const std::u16string& text) {
  for (char16_t c : text) {
    if (c == 0) break;  // a text ends at its first NUL
    Put16(out, c);
  }
  Put16(out, 0);
}

// A zero-terminated UTF-16 text inside [from, end). False when no terminator lies before end.
bool GetText(const unsigned char* base, size_t from, size_t end, std::u16string& text,
             size_t& next) {
  text.clear();
  for (size_t at = from; at + 2 <= end; at += 2) {
    char16_t c = Get16(base + at);
    if (c == 0) {
      next = at + 2;
      return true;
    }
    text.push_back(c);
  }
  return false;
}

struct THeader {
  uint32_t Start = kEvtFileHeaderSize;
  uint32_t End = kEvtFileHeaderSize;
  uint32_t Current = 1;  // number the next record gets
  uint32_t Oldest = 1;
};

std::string EncodeHeader(const THeader& h) {
  std::string out;
  Put32(out, kEvtFileHeaderSize);
  Put32(out, kEvtFileSignature);
  Put32(out, 1);
  Put32(out, 1);
  Put32(out, h.Start);
  Put32(out, h.End);
  Put32(out, h.Current);
  Put32(out, h.Oldest);
  Put32(out, 0);  // maximum size: none
  Put32(out, 0);  // flags
  Put32(out, 0);  // retention
  Put32(out, kEvtFileHeaderSize);
  return out;
}

bool DecodeHeader(const unsigned char* p, size_t size, THeader& h) {
  if (size < kEvtFileHeaderSize) return false;
  if (Get32(p) != kEvtFileHeaderSize || Get32(p + 4) != kEvtFileSignature ||
      Get32(p + 44) != kEvtFileHeaderSize) {
    return false;
  }
  h.Start = Get32(p + 16);
  h.End = Get32(p + 20);
  h.Current = Get32(p + 24);
  h.Oldest = Get32(p + 28);
  return h.Current >= h.Oldest;
}

// The length of a record that starts at `at` when its frame (both lengths, signature, size
// bounds) is sound; 0 otherwise.
size_t FrameAt(const unsigned char* base, size_t size, size_t at) {
  if (at > size || size - at < kEvtRecordFixedSize + 4) return 0;
  uint32_t length = Get32(base + at);
  if (length < kEvtRecordFixedSize + 4 || length > kEvtMaxRecordSize || length % 4 != 0 ||
      length > size - at) {
    return 0;
  }
  if (Get32(base + at + 4) != kEvtFileSignature) return 0;
  if (Get32(base + at + length - 4) != length) return 0;
  return length;
}

std::mutex& StoreLock() {
  static std::mutex lock;
  return lock;
}
std::string& FolderSetting() {
  static std::string folder;
  return folder;
}
std::map<std::string, std::string>& MachineFolders() {
  static std::map<std::string, std::string> folders;
  return folders;
}

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  return folder;
}

uint32_t WriteAll(int fd, const std::string& data, off_t at) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = pwrite(fd, data.data() + done, data.size() - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? static_cast<uint32_t>(errno) : EIO;
    done += static_cast<size_t>(n);
  }
  return kEvtOk;
}

}  // namespace

std::string EventStoreErrorText(uint32_t code) {
  switch (code) {
    case kEvtFileCorrupt:
      return "The event log file is corrupted.";
    case kEvtRpcUnavailable:
      return "The RPC server is unavailable.";
    case kEvtNoMoreItems:
      return "No more data is available.";
    case kEvtInvalidHandle:
      return "The handle is invalid.";
    case kEvtTimeout:
      return "This operation returned because the timeout period expired.";
    case kEvtInvalidQuery:
      return "The specified query is invalid.";
    case kEvtPublisherNotFound:
      return "The publisher metadata cannot be found in the resource.";
    case kEvtChannelNotFound:
      return "The specified channel could not be found.";
    case kEvtMessageNotFound:
      return "The message resource is present but the message was not found in the message "
             "table.";
    case kEvtUnresolvedInsert:
      return "The substitution string for insert index could not be found.";
    default:
      return {};
  }
}

std::string EncodeEventRecord(const TEventRecord& r) {
  std::string out;
  Put32(out, 0);  // length, set below
  Put32(out, kEvtFileSignature);
  Put32(out, r.FRecordNumber);
  Put32(out, r.FTimeGenerated);
  Put32(out, r.FTimeWritten);
  Put32(out, r.FEventID);
  Put16(out, r.FEventType);
  Put16(out, static_cast<uint16_t>(std::min<size_t>(r.FStrings.size(), 0xFFFF)));
  Put16(out, r.FCategory);
  Put16(out, 0);
  Put32(out, 0);  // closing record number
  const size_t fields = out.size();
  out.resize(kEvtRecordFixedSize);  // string, SID and data offsets follow below
  PutText(out, r.FSource);
  PutText(out, r.FComputer);
  while (out.size() % 4 != 0) out.push_back('\0');
  const size_t sidOffset = out.size();
  out += r.FSid;
  const size_t stringOffset = out.size();
  for (size_t i = 0; i < r.FStrings.size() && i < 0xFFFF; ++i) PutText(out, r.FStrings[i]);
  const size_t dataOffset = out.size();
  out += r.FData;
  while (out.size() % 4 != 0) out.push_back('\0');
  Put32(out, 0);
  if (out.size() > kEvtMaxRecordSize) throw std::length_error("event record too large");
  (void)fields;
  Set32(out, 36, static_cast<uint32_t>(stringOffset));
  Set32(out, 40, static_cast<uint32_t>(r.FSid.size()));
  Set32(out, 44, static_cast<uint32_t>(r.FSid.empty() ? 0 : sidOffset));
  Set32(out, 48, static_cast<uint32_t>(r.FData.size()));
  Set32(out, 52, static_cast<uint32_t>(dataOffset));
  Set32(out, 0, static_cast<uint32_t>(out.size()));
  Set32(out, out.size() - 4, static_cast<uint32_t>(out.size()));
  return out;
}

namespace {

// The offsets a sound record's variable parts start at; false when any does not fit.
struct TLayout {
  size_t Computer = 0;  // the computer name's first byte
  size_t Strings = 0;   // the first insertion string's first byte
};

bool CheckLayout(const unsigned char* p, size_t size, TLayout& layout) {
  const size_t length = FrameAt(p, size, 0);
  if (length == 0 || length != size) return false;
  const size_t end = size - 4;  // the closing length is no field's
  size_t next = kEvtRecordFixedSize;
  // The two names: each must end before the record does.
  for (int name = 0; name < 2; ++name) {
    while (next + 2 <= end && Get16(p + next) != 0) next += 2;
    if (next + 2 > end) return false;
    next += 2;
    if (name == 0) layout.Computer = next;
  }
  const uint32_t sidLength = Get32(p + 40), sidOffset = Get32(p + 44);
  if (sidLength != 0 &&
      (sidOffset < kEvtRecordFixedSize || sidOffset > end || sidLength > end - sidOffset)) {
    return false;
  }
  const uint32_t dataLength = Get32(p + 48), dataOffset = Get32(p + 52);
  if (dataLength != 0 &&
      (dataOffset < kEvtRecordFixedSize || dataOffset > end || dataLength > end - dataOffset)) {
    return false;
  }
  const uint16_t numStrings = Get16(p + 26);
  const uint32_t stringOffset = Get32(p + 36);
  layout.Strings = stringOffset;
  if (numStrings != 0) {
    if (stringOffset < kEvtRecordFixedSize || stringOffset > end) return false;
    size_t at = stringOffset;
    for (uint16_t i = 0; i < numStrings; ++i) {
      while (at + 2 <= end && Get16(p + at) != 0) at += 2;
      if (at + 2 > end) return false;
      at += 2;
    }
  }
  return true;
}

const unsigned char* Ptr(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

bool ValidateEventRecord(std::string_view bytes) {
  TLayout layout;
  return CheckLayout(Ptr(bytes), bytes.size(), layout);
}

bool DecodeEventRecord(std::string_view bytes, TEventRecord& r) {
  TLayout layout;
  if (!CheckLayout(Ptr(bytes), bytes.size(), layout)) return false;
  const TEventRecordView view(bytes);
  r = TEventRecord();
  r.FRecordNumber = view.RecordNumber();
  r.FTimeGenerated = view.TimeGenerated();
  r.FTimeWritten = view.TimeWritten();
  r.FEventID = view.EventID();
  r.FEventType = view.EventType();
  r.FCategory = view.Category();
  r.FSource = view.Source();
  r.FComputer = view.Computer();
  r.FSid = std::string(view.Sid());
  const uint32_t dataLength = Get32(Ptr(bytes) + 48);
  if (dataLength != 0) r.FData.assign(bytes.data() + Get32(Ptr(bytes) + 52), dataLength);
  r.FStrings = view.Strings();
  return true;
}

uint32_t TEventRecordView::Field32(size_t at) const { return Get32(Ptr(FBytes) + at); }
uint16_t TEventRecordView::Field16(size_t at) const { return Get16(Ptr(FBytes) + at); }

std::u16string TEventRecordView::Source() const {
  std::u16string text;
  size_t next = 0;
  GetText(Ptr(FBytes), kEvtRecordFixedSize, FBytes.size() - 4, text, next);
  return text;
}

std::u16string TEventRecordView::Computer() const {
  std::u16string text;
  size_t next = kEvtRecordFixedSize;
  const size_t end = FBytes.size() - 4;
  while (next + 2 <= end && Get16(Ptr(FBytes) + next) != 0) next += 2;
  GetText(Ptr(FBytes), next + 2, end, text, next);
  return text;
}

std::string_view TEventRecordView::Sid() const {
  const uint32_t length = Field32(40);
  return length == 0 ? std::string_view() : FBytes.substr(Field32(44), length);
}

std::vector<std::u16string> TEventRecordView::Strings() const {
  std::vector<std::u16string> strings(NumStrings());
  size_t at = Field32(36);
  for (std::u16string& text : strings) GetText(Ptr(FBytes), at, FBytes.size() - 4, text, at);
  return strings;
}

bool TEventRecordView::SourceIs(std::u16string_view name) const {
  const unsigned char* p = Ptr(FBytes) + kEvtRecordFixedSize;
  const size_t room = (FBytes.size() - 4 - kEvtRecordFixedSize) / 2;
  auto fold = [](char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
  };
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i >= room) return false;
    const char16_t c = Get16(p + 2 * i);
    if (i == name.size()) return c == 0;
    if (c == 0 || fold(c) != fold(name[i])) return false;
  }
  return false;
}

TEventLogFile::~TEventLogFile() {
  if (FMap != nullptr) munmap(const_cast<unsigned char*>(FMap), FSize);
}

uint32_t TEventLogFile::Open(const std::string& path, std::unique_ptr<TEventLogFile>& file) {
  file.reset();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return static_cast<uint32_t>(errno);
  // The header first: a writer adds records before it counts them there, so every record the
  // header counts lies within the size read afterwards.
  unsigned char head[kEvtFileHeaderSize];
  ssize_t n = pread(fd, head, sizeof head, 0);
  THeader header;
  struct stat st {};
  if (n != static_cast<ssize_t>(sizeof head) || !DecodeHeader(head, sizeof head, header) ||
      fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return kEvtFileCorrupt;
  }
  std::unique_ptr<TEventLogFile> log(new TEventLogFile());
  log->FSize = static_cast<size_t>(st.st_size);
  if (log->FSize > 0) {
    void* map = mmap(nullptr, log->FSize, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED) {
      int err = errno;
      close(fd);
      return static_cast<uint32_t>(err);
    }
    log->FMap = static_cast<const unsigned char*>(map);
  }
  close(fd);
  log->FCount = header.Current - header.Oldest;
  log->FOldest = header.Oldest;
  log->FEnd = header.End;
  file = std::move(log);
  return kEvtOk;
}

// Records are found from the newest backwards, through the length at the end of each, as far
// as a reader asks for them: a check of a few new records reads only those. When that chain
// breaks (a damaged record, or a file whose header does not tell its end), the records are
// indexed from the oldest forwards instead: those that are whole and numbered in order, up to
// the first that is not.
bool TEventLogFile::StepBack() const {
  const size_t end = FBackward.empty() ? FEnd : FBackward.back();
  const uint32_t expected = FOldest + FCount - 1 - static_cast<uint32_t>(FBackward.size());
  if (end > FSize || end < kEvtFileHeaderSize + kEvtRecordFixedSize + 4) return false;
  const size_t length = Get32(FMap + end - 4);
  if (length > end - kEvtFileHeaderSize) return false;
  const size_t start = end - length;
  // A walk goes on backwards: ask for the bytes a few records further down ahead of time.
  if (start > kEvtFileHeaderSize + 2048) __builtin_prefetch(FMap + start - 2048);
  if (FrameAt(FMap, FSize, start) != length || Get32(FMap + start + 8) != expected) return false;
  FBackward.push_back(start);
  return true;
}

void TEventLogFile::IndexForward() const {
  FForwardDone = true;
  size_t at = kEvtFileHeaderSize;
  uint32_t expected = FOldest;
  while (FForward.size() < FCount) {
    size_t length = FrameAt(FMap, FSize, at);
    if (length == 0 || Get32(FMap + at + 8) != expected) break;
    FForward.push_back(at);
    at += length;
    ++expected;
  }
}

uint32_t TEventLogFile::ReadRaw(uint32_t number, std::string_view& raw) const {
  if (number < FOldest || number - FOldest >= FCount) return kEvtInvalidParameter;
  const size_t fromNewest = FOldest + FCount - 1 - number;
  while (!FBackBroken && FBackward.size() <= fromNewest) FBackBroken = !StepBack();
  size_t at = 0;
  if (fromNewest < FBackward.size()) {
    at = FBackward[fromNewest];
  } else {
    if (!FForwardDone) IndexForward();
    const size_t index = number - FOldest;
    if (index >= FForward.size()) return kEvtFileCorrupt;
    at = FForward[index];
  }
  raw = std::string_view(reinterpret_cast<const char*>(FMap + at), Get32(FMap + at));
  return kEvtOk;
}

std::string EventStoreFolder() {
  std::lock_guard<std::mutex> g(StoreLock());
  return FolderSetting();
}

void SetEventStoreFolder(const std::string& folder) {
  std::lock_guard<std::mutex> g(StoreLock());
  FolderSetting() = WithSlash(folder);
}

void SetEventStoreMachine(const std::string& machine, const std::string& folder) {
  std::lock_guard<std::mutex> g(StoreLock());
  if (folder.empty()) {
    MachineFolders().erase(LowerAscii(machine));
  } else {
    MachineFolders()[LowerAscii(machine)] = WithSlash(folder);
  }
}

namespace {

// The names of this machine: the host layer's rule for them once it is installed (the same one
// the services, WMI and share code follow), besides the few that every system knows.
bool IsThisMachine(const std::string& name) {
  if (name.empty() || name == "localhost" || name == "127.0.0.1" || name == "<local computer>" ||
      name == LowerAscii(LocalMachineName())) {
    return true;
  }
  auto config = HostPathConfig();
  return config && config->FIsLocalName && config->FIsLocalName(name);
}

}  // namespace

uint32_t EventStoreMachineFolder(const std::string& machine, std::string& folder) {
  std::string name = machine;
  while (!name.empty() && name.front() == '\\') name.erase(0, 1);
  name = LowerAscii(name);
  const bool local = IsThisMachine(name);
  std::lock_guard<std::mutex> g(StoreLock());
  auto it = MachineFolders().find(name);
  if (it != MachineFolders().end()) {
    folder = it->second;
    return kEvtOk;
  }
  if (local) {
    folder = FolderSetting();
    return kEvtOk;
  }
  return kEvtRpcUnavailable;
}

std::string EventLogPath(const std::string& folder, const std::string& log) {
  if (log.empty() || log == "." || log == ".." || log.find('\0') != std::string::npos) return {};
  std::string stem;
  for (char c : log) stem += c == '/' ? std::string("%2F") : std::string(1, c);
  const std::string wanted = LowerAscii(stem) + ".evt";
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (LowerAscii(entry->d_name) == wanted) {
        std::string found = folder + entry->d_name;
        closedir(dir);
        return found;
      }
    }
    closedir(dir);
  }
  return folder + stem + ".evt";
}

namespace {

// "<name>.evt" to the log's name, "%2F" back to "/".
std::string LogNameOfFile(const std::string& file) {
  std::string stem = file;
  if (stem.size() > 4 && LowerAscii(stem.substr(stem.size() - 4)) == ".evt") {
    stem.resize(stem.size() - 4);
  }
  std::string name;
  for (size_t i = 0; i < stem.size(); ++i) {
    if (stem.compare(i, 3, "%2F") == 0 || stem.compare(i, 3, "%2f") == 0) {
      name.push_back('/');
      i += 2;
    } else {
      name.push_back(stem[i]);
    }
  }
  return name;
}

}  // namespace

std::string EventLogNameOf(const std::string& path) {
  std::string target = path;
  if (char* real = realpath(path.c_str(), nullptr)) {
    target = real;
    free(real);
  }
  const size_t slash = target.rfind('/');
  return LogNameOfFile(slash == std::string::npos ? target : target.substr(slash + 1));
}

std::vector<std::string> EventLogNames(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.size() > 4 && LowerAscii(name.substr(name.size() - 4)) == ".evt") {
        names.push_back(LogNameOfFile(name));
      }
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

uint32_t OpenEventLog(const std::string& machine, const std::string& log,
                      std::unique_ptr<TEventLogFile>& file) {
  std::string folder;
  uint32_t rc = EventStoreMachineFolder(machine, folder);
  if (rc != kEvtOk) return rc;
  if (folder.empty()) return kEvtFileNotFound;
  std::string path = EventLogPath(folder, log);
  if (path.empty()) return kEvtInvalidParameter;
  return TEventLogFile::Open(path, file);
}

uint32_t OpenBackupEventLog(const std::string& machine, const std::string& path,
                            std::unique_ptr<TEventLogFile>& file) {
  std::string folder;
  uint32_t rc = EventStoreMachineFolder(machine, folder);
  if (rc != kEvtOk) return rc;
  return TEventLogFile::Open(path, file);
}

uint32_t AppendEvents(const std::string& path, std::vector<TEventRecord>& records,
                      uint32_t maxCount) {
  const std::string lockPath = path + ".lock";
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return static_cast<uint32_t>(errno);
  while (flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
  }
  uint32_t rc = kEvtOk;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    rc = static_cast<uint32_t>(errno);
    close(lockFd);
    return rc;
  }
  THeader header;
  unsigned char head[kEvtFileHeaderSize];
  struct stat st {};
  fstat(fd, &st);
  if (st.st_size == 0) {
    rc = WriteAll(fd, EncodeHeader(header), 0);
  } else if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
             !DecodeHeader(head, sizeof head, header)) {
    rc = kEvtFileCorrupt;
  }
  if (rc == kEvtOk) {
    // Records go after the last one the header counts; the header follows them.
    std::string batch;
    for (TEventRecord& r : records) {
      r.FRecordNumber = header.Current++;
      batch += EncodeEventRecord(r);
    }
    fstat(fd, &st);
    off_t end = std::max<off_t>(st.st_size, static_cast<off_t>(header.End));
    rc = WriteAll(fd, batch, end);
    header.End = static_cast<uint32_t>(end + static_cast<off_t>(batch.size()));
    if (rc == kEvtOk) rc = WriteAll(fd, EncodeHeader(header), 0);
  }
  if (rc == kEvtOk && maxCount > 0 && header.Current - header.Oldest > maxCount) {
    // Keep the newest maxCount records in a new file that replaces the old one.
    std::unique_ptr<TEventLogFile> old;
    rc = TEventLogFile::Open(path, old);
    if (rc == kEvtOk) {
      THeader kept = header;
      kept.Oldest = header.Current - maxCount;
      std::string body;
      for (uint32_t n = kept.Oldest; n < header.Current; ++n) {
        std::string_view raw;
        if (old->ReadRaw(n, raw) == kEvtOk) body.append(raw);
      }
      kept.End = static_cast<uint32_t>(kEvtFileHeaderSize + body.size());
      const std::string temp = path + ".new";
      int out = open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (out < 0) {
        rc = static_cast<uint32_t>(errno);
      } else {
        rc = WriteAll(out, EncodeHeader(kept) + body, 0);
        if (rc == kEvtOk && fsync(out) != 0) rc = static_cast<uint32_t>(errno);
        close(out);
        if (rc == kEvtOk && rename(temp.c_str(), path.c_str()) != 0) {
          rc = static_cast<uint32_t>(errno);
        }
        if (rc != kEvtOk) unlink(temp.c_str());
      }
    }
  }
  close(fd);
  close(lockFd);
  return rc;
}

}  // namespace orvik::platform
