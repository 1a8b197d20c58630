// The pure pieces, where a table of cases says more than a run of the program.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gl/loader.hpp"
#include "gl/table.hpp"
#include "support/fatal.hpp"
#include "support/output.hpp"
#include "support/report.hpp"
#include "windowing/collect.hpp"
#include "windowing/connection.hpp"
#include "windowing/error.hpp"

namespace {

using windowing::Disposition;
using windowing::WindowingError;

// The rows run through the consecutive codes 0x00010001 to 0x0001000E, then step just outside both
// ends: 0x0001000F reads as 65551 and 0x00010000 as 65536. An off-by-one in the lookup would thus
// give a neighbour's name or drop one. Zero, -1 and INT_MIN show that the decimal form keeps its
// sign.
TEST(WindowingError, TextFormNamesEveryCodeOfTheTableAndAnyOtherInDecimal) {
  const struct {
    std::int64_t code;
    const char* text;
  } cases[] = {
      {0x00010001, "NotInitialized: d"},
      {0x00010002, "NoCurrentContext: d"},
      {0x00010003, "InvalidEnum: d"},
      {0x00010004, "InvalidValue: d"},
      {0x00010005, "OutOfMemory: d"},
      {0x00010006, "APIUnavailable: d"},
      {0x00010007, "VersionUnavailable: d"},
      {0x00010008, "PlatformError: d"},
      {0x00010009, "FormatUnavailable: d"},
      {0x0001000A, "NoWindowContext: d"},
      // GLFW 3.4's codes, named whatever header the build had: the GLFW loaded may be newer.
      {0x0001000B, "CursorUnavailable: d"},
      {0x0001000C, "FeatureUnavailable: d"},
      {0x0001000D, "FeatureUnimplemented: d"},
      {0x0001000E, "PlatformUnavailable: d"},
      {0x0001000F, "ErrorCode(65551): d"},
      {0x00010000, "ErrorCode(65536): d"},
      {0, "ErrorCode(0): d"},
      {-1, "ErrorCode(-1): d"},
      {INT_MIN, "ErrorCode(-2147483648): d"},
  };
  // Brace initialisation refuses a narrowing conversion, so this compiles only while the error's
  // code member can hold every std::int64_t.
  for (const auto& c : cases) EXPECT_EQ((WindowingError{c.code, "d"}.text()), c.text) << c.code;
}

// The percent signs must come through untouched: a description is text to be shown, not a format
// string.
TEST(WindowingError, CopiesTheReportAndMakesANullDescriptionEmpty) {
  std::string description = "X11: 100% %s %n";
  const WindowingError copied = WindowingError::fromReport(0x00010008, description.c_str());
  // Changing the source after the call proves the copy: had fromReport kept only the pointer,
  // text() would now read "overwritten".
  description.assign("overwritten");
  EXPECT_EQ(copied.text(), "PlatformError: X11: 100% %s %n");
  // A null description still leaves the colon and the space, with nothing after them.
  EXPECT_EQ(WindowingError::fromReport(INT_MAX, nullptr).text(), "ErrorCode(2147483647): ");
  // What a description that could not be copied for lack of memory reads as; the code is kept.
  const WindowingError lost{.code = 0x00010007, .description = {}, .descriptionLost = true};
  // The flag is what tells a lost description from an empty one: both have an empty string, but
  // only the lost one gets the remark in its place.
  EXPECT_EQ(lost.text(), "VersionUnavailable: (GLFW's description was lost: out of memory)");
}

// The core protocol's errors and requests are named as Xlib's own database names them.
// The names are Xlib's, looked up by the handler; the report puts them together, a number where Xlib
// has no name, and tells what the resource id stands for.
TEST(ProtocolError, PutsXlibsNamesTogetherAndStaysInItsBuffer) {
  // The error number picks how the resource field is told: 2 calls it a value, 5 an atom, 8 and 17
  // leave it out although the rows supply 0x99 and 0x5, and extension errors such as 169 and 200
  // call it a resource. A name that is left out takes its parentheses with it, and an error
  // without a name falls back to its number.
  const struct {
    windowing::ProtocolError error;
    std::string_view text;
  } cases[] = {
      {{.error = 3,
        .request = 18,
        .resource = 0x400007,
        .errorName = "BadWindow (invalid Window parameter)",
        .requestName = "X_ChangeProperty"},
       "X protocol error: BadWindow (invalid Window parameter), request 18 (X_ChangeProperty), resource 0x400007"},
      {{.error = 9,
        .request = 130,
        .minor = 3,
        .resource = 0x2a,
        .errorName = "BadDrawable (invalid Pixmap or Window parameter)",
        .requestName = "MIT-SHM",
        .minorName = "X_ShmPutImage"},
       "X protocol error: BadDrawable (invalid Pixmap or Window parameter), request 130 (MIT-SHM), minor 3 "
       "(X_ShmPutImage), resource 0x2a"},
      {{.error = 169,
        .request = 150,
        .minor = 5,
        .resource = 0x1,
        .errorName = "GLXBadContextTag",
        .requestName = "GLX",
        .minorName = "X_GLXMakeCurrent"},
       "X protocol error: GLXBadContextTag, request 150 (GLX), minor 5 (X_GLXMakeCurrent), resource 0x1"},
      {{.error = 200, .request = 201, .minor = 7, .resource = 0xff},
       "X protocol error: error 200, request 201, minor 7, resource 0xff"},
      {{.error = 2,
        .request = 12,
        .resource = 0xffffffff,
        .errorName = "BadValue (integer parameter out of range for operation)",
        .requestName = "X_ConfigureWindow"},
       "X protocol error: BadValue (integer parameter out of range for operation), request 12 (X_ConfigureWindow), "
       "value 0xffffffff"},
      {{.error = 5, .request = 17, .resource = 0x99, .errorName = "BadAtom (invalid Atom parameter)"},
       "X protocol error: BadAtom (invalid Atom parameter), request 17, atom 0x99"},
      {{.error = 8, .request = 42, .resource = 0x99, .errorName = "BadMatch (invalid parameter attributes)"},
       "X protocol error: BadMatch (invalid parameter attributes), request 42"},
      {{.error = 1, .request = 0}, "X protocol error: error 1, request 0"},
      // The core errors past the resource ones, up to the last, BadImplementation, have none to give.
      {{.error = 17,
        .request = 1,
        .resource = 0x5,
        .errorName = "BadImplementation (server does not implement operation)"},
       "X protocol error: BadImplementation (server does not implement operation), request 1"},
      // Every error of the core protocol whose resource id is a resource gives it.
      {{.error = 4, .request = 54, .resource = 0x401, .errorName = "BadPixmap"},
       "X protocol error: BadPixmap, request 54, resource 0x401"},
      {{.error = 6, .request = 95, .resource = 0x402, .errorName = "BadCursor"},
       "X protocol error: BadCursor, request 95, resource 0x402"},
      {{.error = 7, .request = 46, .resource = 0x403, .errorName = "BadFont"},
       "X protocol error: BadFont, request 46, resource 0x403"},
      {{.error = 12, .request = 79, .resource = 0x404, .errorName = "BadColor"},
       "X protocol error: BadColor, request 79, resource 0x404"},
      {{.error = 13, .request = 60, .resource = 0x405, .errorName = "BadGC"},
       "X protocol error: BadGC, request 60, resource 0x405"},
      {{.error = 14, .request = 1, .resource = 0x406, .errorName = "BadIDChoice"},
       "X protocol error: BadIDChoice, request 1, resource 0x406"},
  };
  for (const auto& c : cases) {
    std::array<char, 512> text{};
    EXPECT_EQ(windowing::describe(c.error, text), c.text);
    // Cut short, never past the buffer, and still terminated.
    std::array<char, 24> small{};
    // The filler marks the bytes that describe must leave alone, so that a write past its span
    // shows.
    small.fill('#');
    // Only 20 of the 24 bytes are handed over. That leaves room for 19 characters and the
    // terminator, so the text for BadWindow is cut to "X protocol error: B", and index 20 is the
    // first byte outside the span.
    const std::string_view cut = windowing::describe(c.error, std::span(small).first(20));
    EXPECT_EQ(cut, c.text.substr(0, 19));
    EXPECT_EQ(small[20], '#');
  }
}

// Acceptance is what turns a code into handBack: 0x00010008 is logged and dropped with an empty
// set, but handed back once the set holds it. Among codes not accepted, 0x00010001 to 0x00010005
// and 0x0001000A are fatal at once, while the remaining ones, unknown and negative codes included,
// are refused first and then fatal.
TEST(Collect, ClassifiesByCodeAndAcceptedSet) {
  const struct {
    std::int64_t code;
    windowing::Accepted accepted;
    Disposition expected;
  } cases[] = {
      {0x00010006, {0x00010006}, Disposition::handBack},
      {0x00010007, {0x00010006, 0x00010007}, Disposition::handBack},
      {0x00010008, {}, Disposition::logAndDrop},
      {0x00010008, {0x00010008}, Disposition::handBack},
      {0x00010001, {0x00010006}, Disposition::fatal},
      {0x00010002, {}, Disposition::fatal},
      {0x00010003, {}, Disposition::fatal},
      {0x00010004, {}, Disposition::fatal},
      {0x00010005, {}, Disposition::fatal},
      {0x0001000A, {0x00010006, 0x00010007}, Disposition::fatal},
      {0x00010006, {}, Disposition::refuseThenFatal},
      {0x00010007, {0x00010006}, Disposition::refuseThenFatal},
      {0x00010009, {0x00010006, 0x00010007}, Disposition::refuseThenFatal},
      {0x0001000B, {}, Disposition::refuseThenFatal},
      {0x0001000E, {}, Disposition::refuseThenFatal},
      {0x0001000E, {0x00010006, 0x0001000E}, Disposition::handBack},
      {0x00010000, {}, Disposition::refuseThenFatal},
      {-0x00010008, {}, Disposition::refuseThenFatal},
  };
  for (const auto& c : cases) EXPECT_EQ(windowing::classify(c.code, c.accepted), c.expected) << std::hex << c.code;
}

// What writeHeaderInPieces writes on standard error for `text`, read back through a pipe.
std::string headerOf(const char* text) {
  std::array<int, 2> ends{};
  if (pipe(ends.data()) != 0) return "(no pipe)";
  // The duplicate keeps the real standard error reachable while descriptor 2 points into the pipe;
  // without it there would be nothing to restore, and later test messages would be lost.
  const int kept = dup(STDERR_FILENO);
  dup2(ends[1], STDERR_FILENO);
  // Nothing reads the pipe until this call has returned, so the header has to fit in the pipe's
  // buffer, or the write would block for good.
  support::writeHeaderInPieces(text);
  dup2(kept, STDERR_FILENO);
  close(kept);
  // Restoring descriptor 2 closed one write end and this closes the other. Both must be gone
  // before the loop below, since read reports the end of the file only when no write end is left
  // open.
  close(ends[1]);
  std::string written;
  std::array<char, 256> buffer{};
  for (ssize_t n = 0; (n = read(ends[0], buffer.data(), buffer.size())) > 0;)
    written.append(buffer.data(), static_cast<std::size_t>(n));
  close(ends[0]);
  return written;
}

// Each break in the text is followed by a tab, even where the next line is empty, and two breaks
// end the header. "one\ntwo\n\nfour" has three breaks and so gains three tabs; a text ending in a
// break gains a line holding only a tab. Percent signs, carriage returns and tabs pass unchanged.
TEST(FatalStop, PanicHeaderTabsEveryLineAfterABreak) {
  const struct {
    const char* text;
    const char* header;
  } cases[] = {
      {"glBindBuffer", "panic: glBindBuffer\n\n"},
      {"", "panic: \n\n"},
      {"PlatformError: one\ntwo\n\nfour", "panic: PlatformError: one\n\ttwo\n\t\n\tfour\n\n"},
      {"ends in a break\n", "panic: ends in a break\n\t\n\n"},
      {"%s %d\r\t", "panic: %s %d\r\t\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(headerOf(c.text), c.header);
}

TEST(FatalStop, CarriesTheTextAndATraceOfTheCaller) {
  try {
    support::fatalStop("glBindBuffer");
    // Reached only if fatalStop comes back instead of throwing, which would otherwise let the test
    // pass without checking anything.
    FAIL() << "fatalStop returned";
  } catch (const support::FatalStop& stop) {
    EXPECT_EQ(stop.text(), "glBindBuffer");
    // The first frame is the caller's: fatalStop itself is left out.
    const std::string trace = stop.trace().text();
    ASSERT_FALSE(trace.empty());
    const std::string first = trace.substr(0, trace.find('\n'));
    // GoogleTest builds the name of the test's class from the suite and test names, so the frame's
    // function contains this text. Renaming the test means changing the string too, just as moving
    // the file would change the path expected below.
    EXPECT_NE(first.find("CarriesTheTextAndATraceOfTheCaller"), std::string::npos) << trace;
    EXPECT_NE(first.find(" at tests/unit_test.cpp:"), std::string::npos) << trace;
  }
}

// A frame of another object, the C library's that called main here, is named by that object and, where
// its dynamic symbol table has one, its function; never with a file and line from that object's
// separate debug information, whose reading would cost more than the rest of a run.
TEST(FatalStop, FramesOfOtherObjectsNameTheObjectAndTheirExportedFunction) {
  const std::string trace = support::Trace::here().text();
  std::vector<std::string> frames;
  std::istringstream stream(trace);
  for (std::string line; std::getline(stream, line);) frames.push_back(line);
  // Stops the test here on a short trace, because frames[0] is read without a further check.
  ASSERT_GE(frames.size(), 3u) << trace;
  EXPECT_NE(frames[0].find("FramesOfOtherObjectsNameTheObjectAndTheirExportedFunction"), std::string::npos) << trace;
  EXPECT_NE(frames[0].find(" at tests/unit_test.cpp:"), std::string::npos) << trace;
  // Matches a frame number, a name, the full path of libc.so.6 and, optionally, a hexadecimal
  // offset. The closing anchor does the real work: a frame that went on with " at file:line" would
  // not match.
  const std::regex inLibc(R"(^ ?\d+# \S.* in /\S*/libc\.so\.6(\(\+0x[0-9a-f]+\))?$)");
  // At least one C library frame must carry its exported name; the loop below then holds every
  // frame of that library to the same form.
  EXPECT_TRUE(std::ranges::any_of(frames, [&](const std::string& frame) {
    return std::regex_search(frame, inLibc) && frame.find("# __libc_start_main in ") != std::string::npos;
  })) << trace;
  for (const std::string& frame : frames) {
    if (frame.find("libc.so.6") != std::string::npos) {
      EXPECT_TRUE(std::regex_search(frame, inLibc)) << frame;
    }
    // A frame without a name gives its offset in the object, which lies inside the object's file, where
    // an absolute address would not.
    static const std::regex offset(R"(^ ?\d+# \?\? in (\S+)\(\+0x([0-9a-f]+)\)$)");
    std::smatch m;
    if (std::regex_search(frame, m, offset)) {
      // The first group is the object's path and the second its offset, whose digits are read as
      // hexadecimal without the 0x.
      EXPECT_LT(std::stoull(m[2].str(), nullptr, 16), std::filesystem::file_size(m[1].str())) << frame;
    }
  }
}

TEST(WriteAll, DeliversEverythingThroughASmallNonBlockingPipe) {
  int ends[2];
  // O_NONBLOCK applies to both ends here; the reader takes it off its own end later, while the
  // writing end keeps it.
  ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
  // With a buffer of 4096 bytes, the 256 KiB to be sent fill the pipe at least 64 times over, so
  // writeAll has to cope with partial writes and a full pipe.
  fcntl(ends[1], F_SETPIPE_SZ, 4096);
  std::string sent(256 * 1024, '\0');
  // The pattern repeats every 251 bytes, a prime that divides neither the 4096 of the pipe nor the
  // 1000 of the reader's buffer, so a block of either size that is swapped or repeated does not
  // match its place.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 % 251);
  std::string received;
  std::thread reader([&] {
    // Makes reads wait. Otherwise the first read of an empty pipe would return -1 and end the loop
    // with data still to come.
    fcntl(ends[0], F_SETFL, 0);
    char buffer[1000];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
      // The pause keeps the reader slower than the writer, so that the pipe stays full.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  support::writeAll(ends[1], sent, support::BrokenPipe::kill);
  // The writing end must be closed before the join: the reader leaves its loop only at the end of
  // the file, and the two would wait for each other forever. The join in turn must come before
  // `received` is read, as the thread appends to it.
  close(ends[1]);
  reader.join();
  close(ends[0]);
  EXPECT_EQ(received.size(), sent.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 256 KiB; the
  // sizes are checked apart, where the numbers help.
  EXPECT_TRUE(received == sent);
}

// The loader, with resolvers that play drivers.
std::vector<std::string> asked;
// Names for which fakeResolver answers null, in any order. A resolver receives nothing but the
// name, so both lists live at namespace scope.
std::vector<std::string> missing;

// The name is recorded before it is looked up in `missing`, so a refused name also appears in
// `asked`. For the others its own address serves as a non-null result that the tests compare but
// never call.
gl::Proc fakeResolver(const unsigned char* name) {
  const std::string text = reinterpret_cast<const char*>(name);
  asked.push_back(text);
  for (const std::string& m : missing)
    if (m == text) return nullptr;
  return reinterpret_cast<gl::Proc>(&fakeResolver);
}

// The lists outlive a single test, so each one starts by emptying them; leftovers would spoil the
// counts and refuse names the next test expects to find.
struct Loader : testing::Test {
  void SetUp() override {
    asked.clear();
    missing.clear();
  }
};

TEST_F(Loader, AsksForEveryNameInAscendingByteOrder) {
  ASSERT_TRUE(gl::load(fakeResolver));
  ASSERT_EQ(asked.size(), gl::entryPointCount);
  // Strictly less, so this rules out a name asked for twice as well as a wrong order.
  for (std::size_t i = 1; i < asked.size(); ++i) ASSERT_LT(asked[i - 1], asked[i]);
  EXPECT_EQ(asked[0], "glActiveProgramEXT");
  EXPECT_EQ(asked[1], "glActiveShaderProgram");
  EXPECT_EQ(gl::address("glBindBuffer"), reinterpret_cast<gl::Proc>(&fakeResolver));
  EXPECT_EQ(gl::address("glNotAnEntryPoint"), nullptr);
}

TEST_F(Loader, StopsAtTheFirstMissingCoreNameInOrder) {
  // Deliberately out of order: the loader must report the lowest name in its own order,
  // glActiveTexture, and not the first of this list.
  missing = {"glViewport", "glBindBuffer", "glActiveTexture"};
  const auto loaded = gl::load(fakeResolver);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().name, "glActiveTexture");
  // The list ends with the missing name itself, so glBindBuffer and glViewport were never asked
  // for. The extension names before it show that core and extension entries are asked for in one
  // common order.
  const std::vector<std::string> upToIt = {"glActiveProgramEXT", "glActiveShaderProgram", "glActiveShaderProgramEXT",
                                           "glActiveTexture"};
  EXPECT_EQ(asked, upToIt);
}

TEST_F(Loader, RecordsMissingExtensionNamesAsAbsentAndGoesOn) {
  // The first name is also the very first one asked for, so a loader that gave up on any null
  // would fail at once.
  missing = {"glActiveProgramEXT", "glDebugMessageCallbackKHR", "glViewportSwizzleNV"};
  ASSERT_TRUE(gl::load(fakeResolver));
  EXPECT_EQ(asked.size(), gl::entryPointCount);
  EXPECT_EQ(gl::address("glDebugMessageCallbackKHR"), nullptr);
  // The core function is found although its KHR namesake is absent: the two are separate entries,
  // and neither answers for the other.
  EXPECT_EQ(gl::address("glDebugMessageCallback"), reinterpret_cast<gl::Proc>(&fakeResolver));
}

TEST(EntryPointTable, HoldsTheCoreProfileAndTheCoreUsableExtensions) {
  // Gives nullopt for a name the table does not hold, which keeps "not in the table" apart from
  // "an extension".
  const auto kindOf = [](std::string_view name) -> std::optional<gl::Kind> {
    for (const gl::EntryPoint& entry : gl::entryPoints)
      if (entry.name == name) return entry.kind;
    return std::nullopt;
  };
  std::size_t core = 0;
  for (const gl::EntryPoint& entry : gl::entryPoints) core += entry.kind == gl::Kind::core ? 1 : 0;
  // An exact count, so adding or dropping a core entry in the table fails here until the number is
  // changed with it.
  EXPECT_EQ(core, 657u);
  EXPECT_EQ(kindOf("glGetString"), gl::Kind::core);
  EXPECT_EQ(kindOf("glSpecializeShader"), gl::Kind::core);  // new in 4.6
  EXPECT_EQ(kindOf("glDebugMessageCallbackKHR"), gl::Kind::extension);
  EXPECT_EQ(kindOf("glActiveProgramEXT"), gl::Kind::extension);
  EXPECT_EQ(kindOf("glBegin"), std::nullopt);  // removed from the core profile in 3.2
  EXPECT_EQ(kindOf("glGetStringi"), gl::Kind::core);
}

}  // namespace
