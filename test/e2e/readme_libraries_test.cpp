// The README's list of the libraries the agents link ("Run-time libraries") against the
// libraries the built programs name for the dynamic loader: an agent starts only where all of
// them are installed, so the list must name exactly those.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "support/proc.h"

namespace orvik {
namespace {

const std::string kBegin = "<!-- linked-libraries: checked by test_readme_libraries_test -->\n";
const std::string kEnd = "<!-- linked-libraries end -->\n";

// The first column of each table row between the markers, without its backticks.
std::set<std::string> ReadmeLibraries() {
  const std::string readme = test::FileContents(std::string(ORVIK_SOURCE_DIR) + "/README.md");
  std::set<std::string> names;
  const auto begin = readme.find(kBegin);
  if (begin == std::string::npos) return names;
  const auto end = readme.find(kEnd, begin);
  const std::string table = readme.substr(begin, end - begin);
  for (auto at = table.find("\n| `"); at != std::string::npos; at = table.find("\n| `", at + 1)) {
    const auto from = at + 4;
    names.insert(table.substr(from, table.find('`', from) - from));
  }
  return names;
}

// The DT_NEEDED entries of a 64-bit ELF program: the dynamic section and the string table it
// links to, both found through the section headers. Only those parts are read (a sanitizer
// build's programs are large). Empty when the file is not such a program.
std::set<std::string> NeededLibraries(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  auto read = [&](std::uint64_t offset, std::uint64_t size) {
    std::string bytes(size, '\0');
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(bytes.data(), static_cast<std::streamsize>(size));
    if (!file) bytes.clear();
    file.clear();
    return bytes;
  };
  std::set<std::string> names;
  Elf64_Ehdr header;
  const std::string head = read(0, sizeof header);
  if (head.size() != sizeof header || head.compare(0, SELFMAG, ELFMAG) != 0 ||
      head[EI_CLASS] != ELFCLASS64) {
    return names;
  }
  std::memcpy(&header, head.data(), sizeof header);
  auto section = [&](std::size_t index) {
    Elf64_Shdr s{};
    const std::string bytes = index < header.e_shnum
                                  ? read(header.e_shoff + index * sizeof s, sizeof s)
                                  : std::string();
    if (bytes.size() == sizeof s) std::memcpy(&s, bytes.data(), sizeof s);
    return s;
  };
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC) continue;
    const Elf64_Shdr link = section(dynamic.sh_link);
    const std::string entries = read(dynamic.sh_offset, dynamic.sh_size);
    const std::string strings = read(link.sh_offset, link.sh_size);
    for (std::size_t at = 0; at + sizeof(Elf64_Dyn) <= entries.size(); at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      std::memcpy(&entry, entries.data() + at, sizeof entry);
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_NEEDED && entry.d_un.d_val < strings.size()) {
        names.insert(strings.c_str() + entry.d_un.d_val);
      }
    }
  }
  return names;
}

// The run-time libraries of the sanitizers, which only a sanitizer build names.
bool IsSanitizerRuntime(const std::string& name) {
  for (const char* stem : {"libasan.", "libubsan.", "liblsan.", "libtsan."}) {
    if (name.rfind(stem, 0) == 0) return true;
  }
  return false;
}

std::string Joined(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : " ") + n;
  return text;
}

TEST(ReadmeLibraries, TheListIsWhatEachAgentLinks) {
  const std::set<std::string> listed = ReadmeLibraries();
  ASSERT_FALSE(listed.empty()) << "no list of linked libraries in README.md";
  for (const char* program : {"orvik_active", "orvik"}) {
    SCOPED_TRACE(program);
    std::set<std::string> needed = NeededLibraries(std::string(ORVIK_BIN_DIR) + "/" + program);
    ASSERT_FALSE(needed.empty()) << "no libraries read from the program";
    std::erase_if(needed, IsSanitizerRuntime);
    EXPECT_EQ(Joined(listed), Joined(needed))
        << "the README's \"Run-time libraries\" list differs from what " << program << " links";
  }
}

}  // namespace
}  // namespace orvik
