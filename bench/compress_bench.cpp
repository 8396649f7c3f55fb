// Packing speed of a folder into a .tar.zst archive, against `tar | zstd -3`
// on the same folder in the same run. Prints
//   ours_MBps=… baseline_MBps=… ratio=…
// as its last line (ratio > 1: ours is faster).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/media/compress.hpp"

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Text-like content: words from a small vocabulary, so it compresses the way
// documents and source code do.
std::string text(std::size_t n, std::mt19937_64& rng) {
  static const std::vector<std::string> words = {
      "the ",    "share ",  "ticket ", "folder ", "receive ", "progress ", "archive ",
      "stream ", "window ", "event ",  "peer ",   "hash ",    "{\n  ",     "return ",
      "0x3f, ",  "1024 ",   "\n",      "int ",    "const ",   "std::string ",
  };
  // The loop may run past n by at most one word less a character. The longest word has 12
  // characters, so the 16 spare bytes keep the string from reallocating, and resize then cuts it
  // to exactly n.
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) s += words[rng() % words.size()];
  s.resize(n);
  return s;
}

// Fills the string eight random bytes at a time, giving data that hardly compresses. If n is not a
// multiple of 8, the last n % 8 bytes stay zero; the 16 MiB asked for below divides evenly.
std::string noise(std::size_t n, std::mt19937_64& rng) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// Builds the input tree and returns the sum of the file contents in bytes, which both rates are
// later computed from. The fixed seed makes each run draw the same sequence, so the order of the
// put calls decides what each file holds.
std::uint64_t make_folder(const fs::path& root) {
  std::mt19937_64 rng(7);
  std::uint64_t total = 0;
  auto put = [&](const fs::path& p, std::string content) {
    // An ofstream does not create missing folders, so the parent has to exist before the write.
    fs::create_directories(p.parent_path());
    total += content.size();
    write_file(p, content);
  };
  for (int i = 0; i < 6; ++i) put(root / "docs" / fmt::format("log{}.txt", i), text(10 << 20, rng));
  for (int i = 0; i < 4; ++i) put(root / "media" / fmt::format("clip{}.bin", i), noise(16 << 20, rng));
  // The zeros are written out in full, so this file counts 24 MiB towards the total like the
  // others.
  put(root / "media/sparse.img", std::string(24 << 20, '\0'));
  // Many small files, 2048 to 16383 bytes each, spread over 30 folders of 100, so that the cost
  // per file shows beside that of the bulk data.
  for (int i = 0; i < 3000; ++i) {
    put(root / "src" / fmt::format("m{}", i % 30) / fmt::format("f{}.c", i),
        text(2048 + rng() % 14336, rng));
  }
  return total;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  std::error_code ec;
  // The process id keeps the folders of runs going on at the same time apart.
  const fs::path work = fs::temp_directory_path() / fmt::format("qf-compress-bench-{}", ::getpid());
  const fs::path folder = work / "Bench Folder";
  fs::create_directories(folder);
  const std::uint64_t bytes = make_folder(folder);
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("folder: %.1f MB in %s\n", mb, folder.c_str());

  const fs::path ours_out = work / "ours.tar.zst";
  const fs::path base_out = work / "baseline.tar.zst";
  // The quotes are needed for the space in the folder's name, and -f lets later rounds overwrite
  // the archive of the first.
  const std::string baseline_cmd =
      fmt::format("tar -cf - -C '{}' '{}' | zstd -3 -q -f -o '{}'", work.string(),
                  folder.filename().string(), base_out.string());

  // Alternate the two, best of three each, so a cold cache or a busy
  // neighbour hurts both alike.
  double ours = 1e30, baseline = 1e30;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto r = quillferry_lib::media::write_compressed_archive(nullptr, folder, ours_out, bytes);
    const double t_ours = seconds_since(start);
    if (!r.ok()) {
      std::fprintf(stderr, "compression failed: %s\n", r.error().message().c_str());
      fs::remove_all(work, ec);
      return 1;
    }
    start = std::chrono::steady_clock::now();
    if (std::system(baseline_cmd.c_str()) != 0) {
      std::fprintf(stderr, "baseline failed: %s\n", baseline_cmd.c_str());
      fs::remove_all(work, ec);
      return 1;
    }
    const double t_base = seconds_since(start);
    ours = std::min(ours, t_ours);
    baseline = std::min(baseline, t_base);
    std::printf("round %d: ours %.3f s, baseline %.3f s\n", round + 1, t_ours, t_base);
  }
  // The sizes are those of the last round's archives and must be read before the work folder is
  // removed.
  std::printf("archive sizes: ours %ju bytes, baseline %ju bytes\n",
              static_cast<std::uintmax_t>(fs::file_size(ours_out)),
              static_cast<std::uintmax_t>(fs::file_size(base_out)));
  fs::remove_all(work, ec);

  // Rates count uncompressed input, so 200 MB packed in 0.5 s gives 400 MB/s. Against a baseline
  // of 0.6 s the ratio is 1.2.
  const double ours_mbps = mb / ours;
  const double base_mbps = mb / baseline;
  std::printf("ours_MBps=%.1f baseline_MBps=%.1f ratio=%.3f\n", ours_mbps, base_mbps,
              ours_mbps / base_mbps);
  return 0;
}
