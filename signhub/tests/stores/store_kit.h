#pragma once
// The store kit: what every store that holds keys, PINs or certificates promises under kill -9,
// a second writer and a damaged file. Each store describes its write path, how it is read back
// and which files it keeps; the kit runs the writers in child processes of the test and checks.
//
// How to add a store
// ------------------
//   (a) kill -9 at many points of a write path:
//     storekit::KillCase k;
//     k.name = "my store";
//     k.write = [&](uint32_t v) { return WriteVersion(v); };     // child: writes version v whole
//     k.read = [&]() -> std::optional<uint32_t> { ... };         // parent: the version it holds whole
//     k.folders = {home + "/keys"};                              // no temporary file after the read
//     storekit::KillCounts n = storekit::RunKillRounds(k);       // asserts, and reports the counts
//   A child writes versions 1, 2, 3... without end and is killed at a random moment, in every
//   other round after one write ended (or kills itself at a seam the case arms in k.arm). The read, as the next user of the store, must find
//   the last version whose write ended or the one being written, whole; nothing else (a failure to
//   open, a mix, an older version) passes. The kit counts the kills that landed inside a write and
//   fails when too few did (KillCase::minMidWrite), and fails when a write of a lone writer failed.
//   A store that can hold only a few prepared values sets k.versions: the read then gives v modulo
//   that number (two consecutive versions always differ).
//
//   (b) two processes writing at once:
//     storekit::TwoWriterCase t;
//     t.write = [&](int writer, int i) -> std::string { ...; return error; };  // "" when made
//     t.present = [&](int writer, int i) { return ...; };   // parent: is that change in the store?
//     storekit::TwoWriterCounts c = storekit::RunTwoWriters(t);
//   Both children start together and make their changes; every change a writer reported made must
//   be present afterwards (or, for a store that holds one value, t.verify checks the outcome). A
//   refusal must come with an error text, and is allowed only where t.refusalAllowed says so. The
//   kit counts the changes whose times overlapped the other writer's and fails when none did.
//
//   (c) damaged or unreadable files:
//     storekit::DamageCase d;
//     d.files = {home + "/keys/a.key"};
//     d.use = [&]() -> std::string { ...; return error; };  // child: opens and writes as a caller
//     storekit::DamageCounts c = storekit::RunDamage(d);
//   Each file is damaged in each way of d.damages in turn (the others as they were); use() must
//   give an error text, and the damaged file must be left byte for byte (a folder in a file's
//   place stays). The file is restored after each try.
//
// A store family has one source here, <family>_stores_test.cpp (CMake picks it up); cases of one
// store form a fixture whose tests are named after what they show. A damage a store cannot tell
// (a file with no check value) is left out of d.damages, with the reason in a comment.
//
// Every function reports its counts on standard output ("storekit: ...") and as test properties.
// The bodies run in forked children ended with _exit: they may call anything the test process
// loaded, and their failures reach the parent as results, never as gtest failures of the child.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace storekit {

namespace fs = std::filesystem;

// Names a writer leaves only while it writes: the platform's temporary files and CryptoCom's
// staging and commit folders.
inline bool IsTemporaryName(const std::string& name) {
  return name.find(".zrs-tmp-") != std::string::npos || name.rfind(".ccom-new-", 0) == 0 ||
         name == ".ccom-commit";
}

// Every temporary file or folder under the folders (recursively; missing folders hold none).
inline std::vector<std::string> TemporaryFiles(const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  for (const auto& folder : folders) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (IsTemporaryName(it->path().filename().string())) out.push_back(it->path().string());
  }
  return out;
}

inline std::string FileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void PutFileBytes(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

namespace detail {

inline void WriteRecord(int fd, const void* rec, size_t n) {
  const char* p = static_cast<const char*>(rec);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) _exit(90);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// One record; false at the end of the stream.
template <class T>
bool ReadRecord(int fd, T& rec) {
  char* p = reinterpret_cast<char*>(&rec);
  size_t got = 0;
  while (got < sizeof rec) {
    ssize_t n = ::read(fd, p + got, sizeof rec - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Everything the other end wrote until it closed.
inline std::string Drain(int fd) {
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

inline int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline void Report(const std::string& line) {
  std::printf("storekit: %s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace detail

// ---- (a) kill -9 ----------------------------------------------------------------------------

struct KillCase {
  std::string name;
  // Child: writes version v of the store whole; true when the write succeeded.
  std::function<bool(uint32_t v)> write;
  // Parent, after the kill: opens the store as its next user would and gives the version it holds
  // whole; nullopt when it does not open. It may assert more (other contents kept, say).
  std::function<std::optional<uint32_t>()> read;
  // Folders that must hold no temporary file once read() has run.
  std::vector<std::string> folders;
  // Child, before its first write of a round: arms a seam that kills it at a chosen step, say.
  std::function<void(int round)> arm;
  int rounds = 20;
  // The kill lands at a random moment up to this long after the child began its first write;
  // 0: three times as long as the first version's write took (so that some writes end).
  unsigned maxDelayUs = 0;
  // Kills that must land inside a write; -1: half the rounds.
  int minMidWrite = -1;
  // Nonzero: the store holds v modulo versions, and read() gives that.
  uint32_t versions = 0;
  // The version written before the first round (by a child that is not killed).
  bool writeInitial = true;
};

struct KillCounts {
  int rounds = 0;
  int midWrite = 0;         // kills that landed between a write's start and its end
  int writes = 0;           // writes that ended, over all rounds
  int failedWrites = 0;     // writes that reported failure
  int leftTemporary = 0;    // rounds after which a temporary file was there before the read
  int readNew = 0;          // reads that found the version being written when the kill came
};

// Records of a writer child: 'B' begin, 'E' ended, 'F' failed, each with the version.
struct KillRecord {
  char kind;
  uint32_t version;
};

inline KillCounts RunKillRounds(const KillCase& k) {
  KillCounts n;
  std::mt19937 rng(std::random_device{}());
  auto runChild = [&](int round, uint32_t first, bool endless, pid_t& pid, int& readFd) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      close(fds[0]);
      if (k.arm && endless) k.arm(round);
      for (uint32_t v = first;; ++v) {
        KillRecord b{'B', v};
        detail::WriteRecord(fds[1], &b, sizeof b);
        const bool ok = k.write(v);
        KillRecord e{ok ? 'E' : 'F', v};
        detail::WriteRecord(fds[1], &e, sizeof e);
        if (!endless) _exit(ok ? 0 : 1);
      }
    }
    close(fds[1]);
    readFd = fds[0];
    return true;
  };

  uint32_t committed = 0, next = 1;
  unsigned window = k.maxDelayUs ? k.maxDelayUs : 20000;
  if (k.writeInitial) {
    const int64_t began = detail::NowNs();
    pid_t pid = -1;
    int fd = -1;
    EXPECT_TRUE(runChild(-1, 0, false, pid, fd)) << k.name;
    if (pid < 0) return n;
    detail::Drain(fd);
    close(fd);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << k.name << ": the first version was not written";
    if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0)) return n;
    if (!k.maxDelayUs) window = static_cast<unsigned>(std::max<int64_t>(2000, 3 * (detail::NowNs() - began) / 1000));
  }
  for (int round = 0; round < k.rounds; ++round) {
    pid_t pid = -1;
    int fd = -1;
    if (!runChild(round, next, true, pid, fd)) {
      ADD_FAILURE() << k.name << ": no child";
      return n;
    }
    // Waits for the first write to begin, then kills at a random moment of the loop. Every other
    // round first lets one write end whole and the next begin, so that kills after a whole write
    // come however slow the machine is. A child that kills itself at an armed seam closes the pipe.
    KillRecord first{};
    const bool began = detail::ReadRecord(fd, first);
    std::vector<KillRecord> recs{first};
    bool open = began;
    if (began && round % 2 == 1) {
      // Records alternate: the first write's end, then the next one's beginning.
      KillRecord r{};
      for (int i = 0; i < 2 && open; ++i)
        if ((open = detail::ReadRecord(fd, r))) recs.push_back(r);
    }
    if (open) usleep(std::uniform_int_distribution<unsigned>(0, window)(rng));
    int st = 0;
    const bool diedAlone = waitpid(pid, &st, WNOHANG) == pid;
    if (!diedAlone) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
    }
    std::string rest = detail::Drain(fd);
    close(fd);
    if (!began) {
      ADD_FAILURE() << k.name << " round " << round << ": the writer never began";
      return n;
    }
    if (!WIFSIGNALED(st) || WTERMSIG(st) != SIGKILL) {
      ADD_FAILURE() << k.name << " round " << round << ": the writer ended otherwise than by the kill (status " << st
                    << ")";
      return n;
    }
    for (size_t at = 0; at + sizeof(KillRecord) <= rest.size(); at += sizeof(KillRecord)) {
      KillRecord r{};
      std::memcpy(&r, rest.data() + at, sizeof r);
      recs.push_back(r);
    }
    // A busy machine slows the writes past the window measured at the start: a round in which no
    // write ended widens it, so that some kills still come after a whole write.
    // A child that died at its own seam tells nothing of the machine's speed.
    const bool anyEnded = std::any_of(recs.begin(), recs.end(), [](const KillRecord& r) { return r.kind != 'B'; });
    if (!anyEnded && !diedAlone && !k.maxDelayUs) window = std::min(window * 2, 2000000u);
    std::optional<uint32_t> inFlight;
    for (const auto& r : recs) {
      next = std::max(next, r.version + 1);
      if (r.kind == 'B') {
        inFlight = r.version;
      } else {
        inFlight.reset();
        if (r.kind == 'E') {
          committed = r.version;
          ++n.writes;
        } else {
          ++n.failedWrites;
        }
      }
    }
    ++n.rounds;
    if (inFlight) ++n.midWrite;
    if (!TemporaryFiles(k.folders).empty()) ++n.leftTemporary;

    auto mod = [&](uint32_t v) { return k.versions ? v % k.versions : v; };
    std::optional<uint32_t> found = k.read();
    if (!found) {
      ADD_FAILURE() << k.name << " round " << round << ": the store does not open after the kill (last written "
                    << committed << (inFlight ? ", being written " + std::to_string(*inFlight) : std::string()) << ")";
      return n;
    }
    if (*found == mod(committed)) {
    } else if (inFlight && *found == mod(*inFlight)) {
      committed = *inFlight;
      ++n.readNew;
    } else {
      ADD_FAILURE() << k.name << " round " << round << ": the store holds version " << *found << ", not the last written "
                    << mod(committed) << (inFlight ? " nor the one being written " + std::to_string(mod(*inFlight)) : "");
      return n;
    }
    const auto left = TemporaryFiles(k.folders);
    if (!left.empty()) {
      ADD_FAILURE() << k.name << " round " << round << ": a temporary file survived the next open: " << left[0];
      return n;
    }
  }
  const int minMid = k.minMidWrite >= 0 ? k.minMidWrite : k.rounds / 2;
  EXPECT_GE(n.midWrite, minMid) << k.name << ": too few kills landed inside a write";
  EXPECT_GT(n.writes, 0) << k.name << ": no write ended";
  EXPECT_EQ(n.failedWrites, 0) << k.name << ": a lone writer's write failed";
  detail::Report(k.name + ": kill rounds " + std::to_string(n.rounds) + ", inside a write " +
                 std::to_string(n.midWrite) + ", writes ended " + std::to_string(n.writes) + ", failed " +
                 std::to_string(n.failedWrites) + ", temporary files left by the kill " +
                 std::to_string(n.leftTemporary) + ", new version found " + std::to_string(n.readNew));
  ::testing::Test::RecordProperty("kill_rounds", n.rounds);
  ::testing::Test::RecordProperty("kills_inside_a_write", n.midWrite);
  return n;
}

// ---- (b) two writers ------------------------------------------------------------------------

struct TwoWriterOutcome {
  // For each writer, each change: the error text, empty when it was made.
  std::vector<std::string> errors[2];
  bool Made(int writer, int i) const { return errors[writer][static_cast<size_t>(i)].empty(); }
};

struct TwoWriterCase {
  std::string name;
  // Child: writer (0 or 1) makes its change number i; the error text, empty when made.
  std::function<std::string(int writer, int i)> write;
  // Child, before the writers line up: opens what the writer works on, say.
  std::function<void(int writer)> prepare;
  int changes = 10;  // per writer
  // Parent, afterwards: whether change i of the writer is in the store. Stores that keep one value
  // leave it empty and check in verify.
  std::function<bool(int writer, int i)> present;
  // Parent, afterwards: any further check of the outcome (the store opens, holds a last change).
  std::function<void(const TwoWriterOutcome&)> verify;
  bool refusalAllowed = false;
};

struct TwoWriterCounts {
  int made = 0;
  int refused = 0;
  int overlapping = 0;  // changes that ran while the other writer's change ran
  int lost = 0;         // changes reported made and not present
};

inline TwoWriterCounts RunTwoWriters(const TwoWriterCase& t) {
  TwoWriterCounts n;
  TwoWriterOutcome out;
  struct Span {
    int64_t begin, end;
  };
  std::vector<Span> spans[2];
  int ready[2], go[2], results[2][2];
  if (pipe(ready) != 0 || pipe(go) != 0 || pipe(results[0]) != 0 || pipe(results[1]) != 0) {
    ADD_FAILURE() << t.name << ": no pipes";
    return n;
  }
  pid_t pids[2];
  for (int w = 0; w < 2; ++w) {
    pids[w] = fork();
    if (pids[w] < 0) {
      ADD_FAILURE() << t.name << ": no child";
      return n;
    }
    if (pids[w] == 0) {
      close(results[w][0]);
      if (t.prepare) t.prepare(w);
      char c = 'r';
      if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(3);
      for (int i = 0; i < t.changes; ++i) {
        const int64_t b = detail::NowNs();
        std::string err = t.write(w, i);
        const int64_t e = detail::NowNs();
        uint32_t len = static_cast<uint32_t>(err.size());
        int64_t times[2] = {b, e};
        detail::WriteRecord(results[w][1], times, sizeof times);
        detail::WriteRecord(results[w][1], &len, sizeof len);
        detail::WriteRecord(results[w][1], err.data(), err.size());
      }
      _exit(0);
    }
    close(results[w][1]);
  }
  char c;
  bool lined = true;
  for (int w = 0; w < 2; ++w) lined = read(ready[0], &c, 1) == 1 && lined;
  for (int w = 0; w < 2; ++w) lined = write(go[1], "g", 1) == 1 && lined;
  std::string raw[2];
  for (int w = 0; w < 2; ++w) {
    raw[w] = detail::Drain(results[w][0]);
    close(results[w][0]);
  }
  bool exited = true;
  for (int w = 0; w < 2; ++w) {
    int st = 0;
    waitpid(pids[w], &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      exited = false;
      ADD_FAILURE() << t.name << ": writer " << w << " did not end normally (status " << st << ")";
    }
  }
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  EXPECT_TRUE(lined) << t.name;
  for (int w = 0; w < 2; ++w) {
    size_t at = 0;
    while (at + 20 <= raw[w].size()) {
      int64_t times[2];
      uint32_t len = 0;
      std::memcpy(times, raw[w].data() + at, sizeof times);
      std::memcpy(&len, raw[w].data() + at + 16, 4);
      at += 20;
      out.errors[w].push_back(raw[w].substr(at, len));
      at += len;
      spans[w].push_back({times[0], times[1]});
    }
    if (out.errors[w].size() != static_cast<size_t>(t.changes)) {
      ADD_FAILURE() << t.name << ": writer " << w << " reported " << out.errors[w].size() << " of " << t.changes
                    << " changes";
      return n;
    }
  }
  if (!exited) return n;
  for (int w = 0; w < 2; ++w)
    for (size_t i = 0; i < spans[w].size(); ++i) {
      bool overlaps = false;
      for (const Span& o : spans[1 - w])
        overlaps = overlaps || (spans[w][i].begin < o.end && o.begin < spans[w][i].end);
      n.overlapping += overlaps;
      if (out.Made(w, static_cast<int>(i))) {
        ++n.made;
        if (t.present && !t.present(w, static_cast<int>(i))) {
          ++n.lost;
          ADD_FAILURE() << t.name << ": change " << i << " of writer " << w << " was reported made and is not there";
        }
      } else {
        ++n.refused;
        if (!t.refusalAllowed)
          ADD_FAILURE() << t.name << ": change " << i << " of writer " << w << " was refused: " << out.errors[w][i];
      }
    }
  EXPECT_GT(n.overlapping, 0) << t.name << ": the writers never wrote at the same time";
  if (t.verify) t.verify(out);
  detail::Report(t.name + ": two writers, changes made " + std::to_string(n.made) + ", refused " +
                 std::to_string(n.refused) + ", overlapping " + std::to_string(n.overlapping) + ", lost " +
                 std::to_string(n.lost));
  ::testing::Test::RecordProperty("two_writer_changes_made", n.made);
  ::testing::Test::RecordProperty("two_writer_changes_overlapping", n.overlapping);
  return n;
}

// ---- (c) damaged and unreadable files -------------------------------------------------------

enum class Damage {
  Truncated,   // the first half only
  FlippedByte, // one byte in the middle changed
  Empty,       // no bytes
  Garbage,     // random bytes of the same length
  NotAFile,    // a folder in its place: it cannot be read, whoever the user (root reads a 0000 file)
};

inline const char* DamageName(Damage d) {
  switch (d) {
    case Damage::Truncated: return "truncated";
    case Damage::FlippedByte: return "flipped byte";
    case Damage::Empty: return "empty";
    case Damage::Garbage: return "garbage";
    case Damage::NotAFile: return "not a file";
  }
  return "?";
}

inline const std::vector<Damage>& AllDamages() {
  static const std::vector<Damage> all = {Damage::Truncated, Damage::FlippedByte, Damage::Empty, Damage::Garbage,
                                          Damage::NotAFile};
  return all;
}

struct DamageCase {
  std::string name;
  std::vector<std::string> files;
  std::vector<Damage> damages = AllDamages();
  // Child: uses the store as a caller would (opens it, reads, and tries a change); the error text
  // it met, empty when everything succeeded.
  std::function<std::string()> use;
};

struct DamageCounts {
  int tried = 0;
  int refused = 0;  // uses that gave an error
  int untouched = 0;
};

// Runs use() in a child; its error text, or a text naming how the child ended.
inline std::string UseInChild(const std::function<std::string()>& use) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid < 0) return "no child";
  if (pid == 0) {
    close(fds[0]);
    std::string err = use();
    detail::WriteRecord(fds[1], "R", 1);
    detail::WriteRecord(fds[1], err.data(), err.size());
    _exit(0);
  }
  close(fds[1]);
  std::string got = detail::Drain(fds[0]);
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || got.empty() || got[0] != 'R')
    return "\x01crashed (status " + std::to_string(st) + ")";
  return got.substr(1);
}

inline DamageCounts RunDamage(const DamageCase& d) {
  DamageCounts n;
  std::mt19937 rng(std::random_device{}());
  for (const auto& file : d.files) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      ADD_FAILURE() << d.name << ": no file " << file << " to damage";
      continue;
    }
    const std::string good = FileBytes(file);
    for (Damage kind : d.damages) {
      std::string bad;
      switch (kind) {
        case Damage::Truncated: bad = good.substr(0, good.size() / 2); break;
        case Damage::FlippedByte:
          bad = good;
          if (!bad.empty()) bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x5A);
          break;
        case Damage::Empty: break;
        case Damage::Garbage:
          bad.resize(good.size());
          for (auto& c : bad) c = static_cast<char>(rng());
          break;
        case Damage::NotAFile: break;
      }
      if (kind == Damage::NotAFile) {
        fs::remove(file);
        fs::create_directory(file);
      } else {
        PutFileBytes(file, bad);
      }
      ++n.tried;
      const std::string err = UseInChild(d.use);
      const std::string what = d.name + ": " + file + " " + DamageName(kind);
      if (!err.empty() && err[0] == '\x01') {
        ADD_FAILURE() << what << ": the user of the store " << err.substr(1);
      } else if (err.empty()) {
        ADD_FAILURE() << what << ": the store was used without an error";
      } else {
        ++n.refused;
      }
      bool same;
      if (kind == Damage::NotAFile) {
        std::error_code ec;
        same = fs::is_directory(file, ec) && fs::is_empty(file, ec);
        fs::remove_all(file, ec);
      } else {
        same = fs::is_regular_file(file) && FileBytes(file) == bad;
      }
      if (same)
        ++n.untouched;
      else
        ADD_FAILURE() << what << ": the damaged file was changed";
      PutFileBytes(file, good);
      ::chmod(file.c_str(), st.st_mode & 07777);
    }
  }
  detail::Report(d.name + ": damaged files tried " + std::to_string(n.tried) + ", refused with an error " +
                 std::to_string(n.refused) + ", left untouched " + std::to_string(n.untouched));
  return n;
}

}  // namespace storekit
