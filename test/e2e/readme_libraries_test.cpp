// The README's list of the libraries the agents link ("Run-time libraries") against the
// libraries the built programs name for the dynamic loader: an agent starts only where all of
// them are installed, so the list must name exactly those.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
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

// A 64-bit ELF file, read in parts (a sanitizer build's programs are large): its program
// headers, and its sections of one type with the string table each links to. Empty when the
// file is not such a file.
class TElfFile {
 public:
  explicit TElfFile(const std::string& path) : FFile(path, std::ios::binary) {
    const std::string head = Read(0, sizeof FHeader);
    FValid = head.size() == sizeof FHeader && head.compare(0, SELFMAG, ELFMAG) == 0 &&
             head[EI_CLASS] == ELFCLASS64;
    if (FValid) std::memcpy(&FHeader, head.data(), sizeof FHeader);
  }

  // The path of the program's dynamic loader (PT_INTERP), empty when it has none.
  std::string Interpreter() {
    for (std::size_t i = 0; FValid && i < FHeader.e_phnum; ++i) {
      Elf64_Phdr p{};
      const std::string bytes = Read(FHeader.e_phoff + i * sizeof p, sizeof p);
      if (bytes.size() != sizeof p) break;
      std::memcpy(&p, bytes.data(), sizeof p);
      if (p.p_type == PT_INTERP) return Read(p.p_offset, p.p_filesz).c_str();
    }
    return std::string();
  }

  // Calls `use` with the bytes of each section of the type and of the string table it links to.
  void ForEachSection(std::uint32_t type,
                      const std::function<void(const std::string&, const std::string&)>& use) {
    for (std::size_t i = 0; FValid && i < FHeader.e_shnum; ++i) {
      const Elf64_Shdr section = Section(i);
      if (section.sh_type != type) continue;
      const Elf64_Shdr link = Section(section.sh_link);
      use(Read(section.sh_offset, section.sh_size), Read(link.sh_offset, link.sh_size));
    }
  }

 private:
  std::string Read(std::uint64_t offset, std::uint64_t size) {
    std::string bytes(size, '\0');
    FFile.seekg(static_cast<std::streamoff>(offset));
    FFile.read(bytes.data(), static_cast<std::streamsize>(size));
    if (!FFile) bytes.clear();
    FFile.clear();
    return bytes;
  }
  Elf64_Shdr Section(std::size_t index) {
    Elf64_Shdr s{};
    const std::string bytes = index < FHeader.e_shnum
                                  ? Read(FHeader.e_shoff + index * sizeof s, sizeof s)
                                  : std::string();
    if (bytes.size() == sizeof s) std::memcpy(&s, bytes.data(), sizeof s);
    return s;
  }

  std::ifstream FFile;
  Elf64_Ehdr FHeader{};
  bool FValid = false;
};

// The DT_NEEDED entries of a program.
std::set<std::string> NeededLibraries(const std::string& path) {
  std::set<std::string> names;
  TElfFile(path).ForEachSection(SHT_DYNAMIC, [&](const std::string& entries,
                                                 const std::string& strings) {
    for (std::size_t at = 0; at + sizeof(Elf64_Dyn) <= entries.size(); at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      std::memcpy(&entry, entries.data() + at, sizeof entry);
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_NEEDED && entry.d_un.d_val < strings.size()) {
        names.insert(strings.c_str() + entry.d_un.d_val);
      }
    }
  });
  return names;
}

// The names of a file's dynamic symbols that it defines (`defined`) or asks others for.
std::set<std::string> DynamicSymbols(const std::string& path, bool defined) {
  std::set<std::string> names;
  TElfFile(path).ForEachSection(
      SHT_DYNSYM, [&](const std::string& symbols, const std::string& strings) {
        for (std::size_t at = sizeof(Elf64_Sym); at + sizeof(Elf64_Sym) <= symbols.size();
             at += sizeof(Elf64_Sym)) {
          Elf64_Sym symbol;
          std::memcpy(&symbol, symbols.data() + at, sizeof symbol);
          if ((symbol.st_shndx != SHN_UNDEF) == defined && symbol.st_name < strings.size()) {
            names.insert(strings.c_str() + symbol.st_name);
          }
        }
      });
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

// The libraries a program links, without the sanitizers' run-time libraries.
std::set<std::string> LinkedLibraries(const std::string& program) {
  std::set<std::string> needed = NeededLibraries(std::string(ORVIK_BIN_DIR) + "/" + program);
  std::erase_if(needed, IsSanitizerRuntime);
  return needed;
}

TEST(ReadmeLibraries, TheListIsWhatEachAgentLinks) {
  const std::set<std::string> listed = ReadmeLibraries();
  ASSERT_FALSE(listed.empty()) << "no list of linked libraries in README.md";
  for (const char* program : {"orvik_active", "orvik"}) {
    SCOPED_TRACE(program);
    const std::set<std::string> needed = LinkedLibraries(program);
    ASSERT_FALSE(needed.empty()) << "no libraries read from the program";
    EXPECT_EQ(Joined(listed), Joined(needed))
        << "the README's \"Run-time libraries\" list differs from what " << program << " links";
  }
}

// The sentence on the counter probe names the libraries its optimised build links.
TEST(ReadmeLibraries, TheCounterProbeLinksWhatTheReadmeNames) {
  std::string readme = test::FileContents(std::string(ORVIK_SOURCE_DIR) + "/README.md");
  std::replace(readme.begin(), readme.end(), '\n', ' ');
  const std::string lead = "its Release build names only ";
  const auto from = readme.find(lead);
  ASSERT_NE(from, std::string::npos) << "no sentence on ctrprobe's libraries in README.md";
  const std::string sentence =
      readme.substr(from + lead.size(), readme.find(')', from) - from - lead.size());
  std::set<std::string> named;
  for (size_t at = sentence.find("lib"); at != std::string::npos; at = sentence.find("lib", at)) {
    const size_t end = sentence.find_first_of(" ,", at);
    named.insert(sentence.substr(at, end - at));
    at = end;
  }
  const std::set<std::string> linked = LinkedLibraries("ctrprobe");
#ifdef NDEBUG
  EXPECT_EQ(Joined(named), Joined(linked));
#else
  // A build without optimisation also names libraries of code that it links but never runs;
  // the probe still needs nothing that the agents do not link.
  EXPECT_TRUE(std::includes(linked.begin(), linked.end(), named.begin(), named.end()))
      << Joined(linked);
  const std::set<std::string> listed = ReadmeLibraries();
  EXPECT_TRUE(std::includes(listed.begin(), listed.end(), linked.begin(), linked.end()))
      << Joined(linked);
#endif
}

// A symbol that only the dynamic loader defines (__tls_get_addr, which position-independent code
// calls for its thread-local variables) makes a program name the loader among its libraries.
// The sanitizers' run-time library defines some of them too, which hides the loader from the
// list of a sanitizer build: asking for the symbols shows it in every build.
TEST(ReadmeLibraries, NoProgramAsksTheDynamicLoaderForItsOwnSymbols) {
  for (const char* program : {"orvik_active", "orvik", "ctrprobe"}) {
    SCOPED_TRACE(program);
    const std::string path = std::string(ORVIK_BIN_DIR) + "/" + program;
    const std::string loader = TElfFile(path).Interpreter();
    ASSERT_FALSE(loader.empty()) << "the program names no dynamic loader";
    const std::set<std::string> loaderOwn = DynamicSymbols(loader, true);
    ASSERT_FALSE(loaderOwn.empty()) << "no symbols read from " << loader;
    std::set<std::string> asked;
    for (const std::string& name : DynamicSymbols(path, false)) {
      if (loaderOwn.count(name) != 0) asked.insert(name);
    }
    EXPECT_EQ(Joined(asked), "");
  }
}

}  // namespace
}  // namespace orvik
