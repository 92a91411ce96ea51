// Incremental archive unpacking, the ZIP reader under it, and FileCrc32.
// Archives come from Debian's zip and from fixtures/make_archive.py, which
// writes the ones no ordinary tool makes (DOS host, hostile names, link
// entries, damaged data).
#include "package/Unpack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "platform/ZipReader.h"
#include "tests/support/Files.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Everything below `dir`, relative, directories with a trailing "/"; links
// are listed, not followed.
std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> names;
  std::error_code error;
  // The error_code overloads never throw: a missing dir, or a failure while walking, turns the
  // iterator into end, and the set stays empty or partial.
  for (fs::recursive_directory_iterator it(dir, error), end; it != end; it.increment(error)) {
    const std::string name = it->path().lexically_relative(dir).string();
    // is_directory follows links, so without the is_symlink test a link to a directory would be
    // listed with a trailing "/" like a real one.
    names.insert(it->is_directory() && !it->is_symlink() ? name + "/" : name);
  }
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself rather than its target, which lets the tests tell an extracted
  // link from a file written through it.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

time_t MtimeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mtime;
}

// 2001-02-03 04:05:06 local time: the date of the fixture archives; ZIP
// stores local time.
time_t FixtureTime() {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0. tm_isdst = -1 lets mktime decide daylight saving,
  // so the result matches whatever local time the archive stored.
  tm.tm_year = 101;
  tm.tm_mon = 1;
  tm.tm_mday = 3;
  tm.tm_hour = 4;
  tm.tm_min = 5;
  tm.tm_sec = 6;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  // Each byte is i * 31 mod 253, so the data repeats every 253 bytes and changes from byte to
  // byte; for example, i = 9 gives 279 % 253 = 26.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 31 % 253);
  return s;
}

class UnpackTest : public ::testing::Test {
protected:
  // An archive from fixtures/make_archive.py; `path` is the directory the
  // hostile kinds point at.
  std::string Make(const std::string& kind, const std::string& path = "") {
    const std::string archive = tmp / (kind + ".zip");
    const auto result = RunProgram(
        {"/usr/bin/python3", VORN_SOURCE_DIR "/tests/package/fixtures/make_archive.py", kind, archive, path});
    // EXPECT rather than ASSERT: the archive path is returned even when the script failed, and the
    // later unpack then fails on the missing file.
    EXPECT_EQ(result.exitStatus, 0) << kind << ": " << result.errors;
    return archive;
  }

  // A small runtime packed by zip from a real tree, links stored as links
  // (-y) and every entry in ZIP64 form (-fz), so sizes come from the ZIP64
  // extra field.
  std::string MakeRuntime() {
    const std::string tree = tmp / "tree";
    WriteFile(tree + "/bin/java", "#!/bin/sh\necho java\n");
    WriteFile(tree + "/lib/rt.jar", Pattern(100000));
    WriteFile(tree + "/lib/META-INF/x.txt", "kept");
    WriteFile(tree + "/META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n");
    // The lower-case meta-inf directory and the jarpackage.txt file under com/vorn/utils are left
    // out of kRuntimeTree, so the unpacker must skip them. Only the top-level META-INF is passed
    // over; lib/META-INF/x.txt is kept.
    WriteFile(tree + "/meta-inf/x.txt", "passed over");
    WriteFile(tree + "/com/vorn/utils/jarpackage.txt", "passed over");
    // The relative target "rt.jar" must come out unchanged, which the first runtime test checks
    // with read_symlink.
    fs::create_symlink("rt.jar", tree + "/lib/current");
    ::chmod((tree + "/bin/java").c_str(), 0755);
    for (const char* file : {"/bin/java", "/lib/rt.jar"}) {
      // Only these two files get the fixture time, and only their mtimes are compared after
      // unpacking.
      const timespec times[2] = {{FixtureTime(), 0}, {FixtureTime(), 0}};
      ::utimensat(AT_FDCWD, (tree + file).c_str(), times, 0);
    }
    const std::string archive = tmp / "runtime.zip";
    TProgramOptions options;
    options.workingDirectory = tree;
    // Zipping "." from inside the tree gives entry names with no leading directory, such as
    // "bin/java".
    const auto result = RunProgram({"/usr/bin/zip", "-q", "-r", "-y", "-fz", archive, "."}, options);
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    return archive;
  }

  std::string Out() const { return tmp / "out"; }

  TempDir tmp;
};

// The expected result of unpacking MakeRuntime's archive: the top-level META-INF, meta-inf and com
// entries are absent, and directories carry a trailing "/" as Tree lists them.
const std::set<std::string> kRuntimeTree = {"bin/", "bin/java", "lib/", "lib/META-INF/", "lib/META-INF/x.txt",
                                            "lib/current", "lib/rt.jar"};

TEST(FileCrc32Test, AcceptsFilesOfAnySize) {
  TempDir tmp;
  // 3 * 51200 + 7 bytes gives a size that is not a round number; its expected CRC comes from
  // zlib's crc32 seeded with 0, the same CRC-32 that gives the "abc" value above and 0 for empty
  // input.
  const std::string big = Pattern(3 * 51200 + 7);
  const struct {
    std::string content;
    uint32_t crc;
  } cases[] = {
      {"abc", 0x352441C2},
      {"", 0},
      {big, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(big.data()), big.size()))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.content.size()));
    WriteFile(tmp / "f", c.content);
    EXPECT_EQ(FileCrc32(tmp / "f"), c.crc);
  }
}

TEST(FileCrc32Test, RejectsMissingAndUnreadableFiles) {
  TempDir tmp;
  EXPECT_THROW(FileCrc32(tmp / "missing"), EFOpenError);
  EXPECT_THROW(FileCrc32(tmp.Path()), EInOutError);  // a directory opens but cannot be read
  // Neither a device that never ends nor a FIFO without a writer is read.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  EXPECT_THROW(FileCrc32("/dev/zero"), EFOpenError);
  EXPECT_THROW(FileCrc32(tmp / "fifo"), EFOpenError);
}

TEST_F(UnpackTest, UnpacksARuntimeOnceAndThenFindsItInPlace) {
  const std::string archive = MakeRuntime();
  {
    // The inner scope closes the reader before the unpack. The 100000 checked here has to come
    // from the ZIP64 extra field, because -fz puts every entry in that form.
    TZipReader reader(archive);
    bool found = false;
    for (const auto& entry : reader.Entries())
      if (entry.Name == "lib/rt.jar") {
        found = true;
        EXPECT_EQ(entry.Size, 100000u);
      }
    EXPECT_TRUE(found);
  }

  EXPECT_TRUE(UnpackArchive(archive, Out()));
  EXPECT_EQ(Tree(Out()), kRuntimeTree);
  EXPECT_EQ(ReadFile(Out() + "/lib/rt.jar"), Pattern(100000));
  EXPECT_EQ(ModeOf(Out() + "/bin/java") & 07777, 0755u);
  EXPECT_EQ(ModeOf(Out() + "/lib/rt.jar") & 07777, 0644u);
  EXPECT_EQ(MtimeOf(Out() + "/bin/java"), FixtureTime());
  EXPECT_EQ(MtimeOf(Out() + "/lib/rt.jar"), FixtureTime());
  ASSERT_TRUE(fs::is_symlink(Out() + "/lib/current"));
  EXPECT_EQ(fs::read_symlink(Out() + "/lib/current"), "rt.jar");

  // A trailing "/" on the same directory still finds every file in place, so the call returns
  // false: nothing was written.
  EXPECT_FALSE(UnpackArchive(archive, Out() + "/"));
}

TEST_F(UnpackTest, ExtractsAgainOnlyWhatIsMissingOrDiffersAndReplacesTheOldFile) {
  const std::string archive = MakeRuntime();
  ASSERT_TRUE(UnpackArchive(archive, Out()));

  // One changed byte, same size; held open like a running program would.
  std::string changed = Pattern(100000);
  // Flipping one bit keeps the size at 100000, so only a comparison of the content or its CRC can
  // notice the change.
  changed[5000] ^= 1;
  WriteFile(Out() + "/lib/rt.jar", changed);
  // The descriptor opened before the second unpack still reads the changed bytes afterwards (see
  // the pread below). This shows the new rt.jar went in as a new file under the old name rather
  // than over the old data.
  const int old = ::open((Out() + "/lib/rt.jar").c_str(), O_RDONLY);
  ASSERT_GE(old, 0);
  // A different size for bin/java and a removed lib/META-INF/x.txt are the other two triggers; all
  // three must come back.
  WriteFile(Out() + "/bin/java", "short");
  fs::remove(Out() + "/lib/META-INF/x.txt");

  EXPECT_TRUE(UnpackArchive(archive, Out()));
  EXPECT_EQ(ReadFile(Out() + "/lib/rt.jar"), Pattern(100000));
  EXPECT_EQ(ReadFile(Out() + "/bin/java"), "#!/bin/sh\necho java\n");
  EXPECT_EQ(ReadFile(Out() + "/lib/META-INF/x.txt"), "kept");
  EXPECT_EQ(Tree(Out()), kRuntimeTree);  // no temporary file left behind
  std::string seen(100000, '\0');
  EXPECT_EQ(::pread(old, seen.data(), seen.size(), 0), 100000);
  EXPECT_EQ(seen, changed) << "the old file was rewritten in place";
  ::close(old);

  // Nothing differs after the repair, so a third call writes nothing and returns false.
  EXPECT_FALSE(UnpackArchive(archive, Out()));
}

TEST_F(UnpackTest, PassesOverMetaInfPackerClassesDirectoriesAndEscapingNames) {
  // Escaping names would land inside tmp, where the listing sees them.
  const std::string archive = Make("names", tmp.Path());
  const std::string out = Out() + "/deep/er";
  EXPECT_TRUE(UnpackArchive(archive, out));
  // Only the com/vorn/utils file and lib/META-INF/x.txt are unpacked, and the nested out/deep/er
  // chain is created on the way; no escaping name appears next to names.zip or out/.
  EXPECT_EQ(Tree(tmp.Path()), (std::set<std::string>{"names.zip", "out/", "out/deep/", "out/deep/er/",
                                                      "out/deep/er/com/", "out/deep/er/com/vorn/",
                                                      "out/deep/er/com/vorn/utils/",
                                                      "out/deep/er/com/vorn/utils/jarpac.txt",
                                                      "out/deep/er/lib/", "out/deep/er/lib/META-INF/",
                                                      "out/deep/er/lib/META-INF/x.txt"}));
  EXPECT_FALSE(UnpackArchive(archive, out));
}

TEST_F(UnpackTest, YieldsFalseAndWritesNothingWithoutEligibleEntries) {
  // For both kinds the call returns false and not even the output directory is created.
  for (const char* kind : {"only-passed-over", "empty"}) {
    SCOPED_TRACE(kind);
    EXPECT_FALSE(UnpackArchive(Make(kind), Out()));
    EXPECT_FALSE(fs::exists(Out()));
  }
}

TEST_F(UnpackTest, AcceptsDosHostEntries) {
  const std::string archive = Make("dos");
  EXPECT_TRUE(UnpackArchive(archive, Out()));
  // The DOS fixture holds a link entry as well, which comes out as a real link.
  EXPECT_EQ(Tree(Out()), (std::set<std::string>{"current", "readme.txt", "ro.txt"}));
  // No Unix mode: rwxr-xr-x, less write permission for a read-only file.
  EXPECT_EQ(ModeOf(Out() + "/readme.txt") & 07777, 0755u);
  EXPECT_EQ(ModeOf(Out() + "/ro.txt") & 07777, 0555u);
  EXPECT_EQ(MtimeOf(Out() + "/ro.txt"), FixtureTime());
  ASSERT_TRUE(fs::is_symlink(Out() + "/current"));
  EXPECT_EQ(fs::read_symlink(Out() + "/current"), "readme.txt");
  // The read-only file and the link are in place, not extracted again.
  EXPECT_FALSE(UnpackArchive(archive, Out()));
}

TEST_F(UnpackTest, RejectsAnArchiveThatIsNoRegularFile) {
  // A FIFO, a link to an endless device and a directory each fail with the same exact message,
  // before the output directory is created.
  ASSERT_EQ(::mkfifo((tmp / "fifo.zip").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", tmp / "zero.zip");
  fs::create_directories(tmp / "dir.zip");
  for (const char* name : {"fifo.zip", "zero.zip", "dir.zip"}) {
    SCOPED_TRACE(name);
    try {
      UnpackArchive(tmp / name, Out());
      ADD_FAILURE() << "no error";
    } catch (const EZipError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot open archive \"" + (tmp / name) + "\": not a regular file.");
    }
  }
  EXPECT_FALSE(fs::exists(Out()));
}

TEST_F(UnpackTest, RuntimeMadeOnWindowsStarts) {
  // The tools run at all only because entries without a Unix mode get the execute bits; the same
  // rule gives jre/lib/rt.jar mode 0755 below.
  ASSERT_TRUE(UnpackArchive(Make("dos-runtime"), Out()));
  for (const char* tool : {"jre/bin/java", "jre/bin/keytool"}) {
    SCOPED_TRACE(tool);
    TProgramOptions options;
    options.timeout = std::chrono::seconds(20);
    const TProgramResult r = RunProgram({Out() + "/" + tool, "-version"}, options);
    EXPECT_EQ(r.exitStatus, 0) << r.errors;
    // Comparing with std::string picks the expected output: the java fixture prints "java started
    // -version", the other tool prints its own name.
    EXPECT_NE(r.output.find(tool == std::string("jre/bin/java") ? "java started -version" : "keytool"),
              std::string::npos)
        << r.output;
  }
  EXPECT_EQ(ModeOf(Out() + "/jre/lib/rt.jar") & 07777, 0755u);
}

TEST_F(UnpackTest, RejectsEntriesBelowASymbolicLink) {
  const struct {
    const char* what;
    const char* kind;
    bool linkOnDisk;
  } cases[] = {
      {"link entry earlier in the same archive", "link-attack", false},
      {"link already on disk", "below-link", true},
  };
  // A link placed at lib, whether an earlier entry of the archive made it or it already stood on
  // disk, must not let lib/x reach victim. The EZipError names "lib/x", and victim stays empty
  // either way.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir sandbox;
    const std::string victim = sandbox / "victim";
    const std::string out = sandbox / "out";
    fs::create_directories(victim);
    if (c.linkOnDisk) {
      fs::create_directories(out);
      // out/lib points at victim before unpacking, as a link left on disk from earlier would.
      fs::create_directory_symlink(victim, out + "/lib");
    }
    try {
      UnpackArchive(Make(c.kind, victim), out);
      ADD_FAILURE() << "no error";
    } catch (const EZipError& e) {
      EXPECT_NE(std::string(e.what()).find("\"lib/x\""), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_empty(victim));
  }
}

TEST_F(UnpackTest, ReplacesALinkAtTheTargetInsteadOfWritingThroughIt) {
  WriteFile(tmp / "precious.txt", "precious");
  fs::create_directories(Out());
  fs::create_symlink(tmp / "precious.txt", Out() + "/big.bin");
  // The entry must replace the link with a file of its own 200000 bytes; the file the link pointed
  // at keeps its old text.
  EXPECT_TRUE(UnpackArchive(Make("big"), Out()));
  EXPECT_FALSE(fs::is_symlink(Out() + "/big.bin"));
  EXPECT_EQ(fs::file_size(Out() + "/big.bin"), 200000u);
  EXPECT_EQ(ReadFile(tmp / "precious.txt"), "precious");
}

TEST_F(UnpackTest, RejectsDamagedArchivesAndUnwritableTargets) {
  const struct {
    const char* what;
    std::function<std::string()> archive;
    std::function<void()> setup;
    const char* message;
    std::set<std::string> tree;  // of the output directory afterwards
  } cases[] = {
      {"CRC mismatch", [&] { return Make("bad-crc"); }, [] {}, "CRC-32 mismatch in entry \"data.bin\"", {}},
      {"unsupported method", [&] { return Make("bad-method"); }, [] {}, "compression method 1", {}},
      {"local header out of the file", [&] { return Make("bad-offset"); }, [] {}, "Cannot read entry \"data.bin\"",
       {}},
      {"more data than stated", [&] { return Make("understated"); }, [] {}, "more than its stated 1000 bytes", {}},
      {"directory at the file's path", [&] { return Make("big"); },
       [&] { fs::create_directories(Out() + "/big.bin"); }, "a directory stands at", {"big.bin/"}},
      {"not a ZIP file", [&] { WriteFile(tmp / "text.zip", "just some text\n"); return tmp / "text.zip"; }, [] {},
       "Not a zip archive", {}},
      {"empty file", [&] { WriteFile(tmp / "empty.zip", ""); return tmp / "empty.zip"; }, [] {},
       "Not a zip archive", {}},
      {"missing archive", [&] { return tmp / "missing.zip"; }, [] {}, "missing.zip", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty, existing Out(). setup runs before archive(), so the "big"
    // case finds a directory already standing at big.bin.
    fs::remove_all(Out());
    fs::create_directories(Out());
    c.setup();
    const std::string archive = c.archive();
    try {
      UnpackArchive(archive, Out());
      ADD_FAILURE() << "no error";
    } catch (const EZipError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // An empty set means the failed entry left no partial or temporary file behind; only the
    // directory the setup planted remains.
    EXPECT_EQ(Tree(Out()), c.tree);
  }
}

TEST_F(UnpackTest, AcceptsNamedEntriesAndRejectsEscapingNames) {
  TZipReader reader(Make("package"));
  const std::string out = Out() + "/temp";
  // Extract returns the number of entries it wrote: the name that is not in the archive is
  // ignored, so the count is 1.
  EXPECT_EQ(reader.Extract({"META-INF/vorn-launch-descriptor.xml", "not/in/archive"}, out), 1);
  EXPECT_EQ(ReadFile(out + "/META-INF/vorn-launch-descriptor.xml"), "<vorn-launch-descriptor/>");
  EXPECT_EQ(reader.Extract({"lib/"}, out), 1);
  EXPECT_TRUE(fs::is_directory(out + "/lib"));
  // Had "../escape.txt" been written, it would land in Out() itself, and the Tree listing below
  // would show it.
  EXPECT_THROW(reader.Extract({"../escape.txt"}, out), EZipError);
  EXPECT_EQ(Tree(Out()), (std::set<std::string>{"temp/", "temp/META-INF/", "temp/META-INF/vorn-launch-descriptor.xml",
                                                "temp/lib/"}));
}

TEST_F(UnpackTest, RejectsEntriesOverTheSizeLimitOrWhenCancelledAndKeepsTheOldFile) {
  TZipReader reader(Make("big"));
  WriteFile(Out() + "/big.bin", "old");
  try {
    // A MaxSize of 199999 is one byte under the entry's 200000 bytes.
    reader.Extract({"big.bin"}, Out(), {.MaxSize = 199999, .Cancel = {}});
    ADD_FAILURE() << "no error";
  } catch (const EZipError& e) {
    EXPECT_NE(std::string(e.what()).find("larger than the allowed 199999 bytes"), std::string::npos) << e.what();
  }
  int polls = 0;
  // Cancel returns true on its second poll, and polls == 2 shows extraction stops at the first
  // true answer. With MaxSize -1, no size error is raised before the cancel.
  EXPECT_THROW(reader.Extract({"big.bin"}, Out(), {.MaxSize = -1, .Cancel = [&] { return ++polls > 1; }}),
               EZipAborted);
  EXPECT_EQ(polls, 2);
  // After both failures only the old three-byte file is there, with no temporary file beside it.
  EXPECT_EQ(Tree(Out()), std::set<std::string>{"big.bin"});
  EXPECT_EQ(ReadFile(Out() + "/big.bin"), "old");

  // A MaxSize equal to the entry's size is accepted, so the limit includes its own value.
  EXPECT_EQ(reader.Extract({"big.bin"}, Out(), {.MaxSize = 200000, .Cancel = [] { return false; }}), 1);
  EXPECT_EQ(fs::file_size(Out() + "/big.bin"), 200000u);
}

}  // namespace
