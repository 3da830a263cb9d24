/*
 * Checks small platform helpers one by one: cutting a source path to its file name, the error log
 * line, checked element access, the processor feature switch, and byte counts with the memory
 * check built on them. Two of them touch state of the whole process, the generic-kernel switch and
 * the soft address-space limit, and each test puts its own change back before it ends. The memory
 * tests run from plain arithmetic to a refusal under a lowered limit, then to a size no 64-bit
 * count can hold.
 */
#include "Core/Platform/CheckedAccess.hpp"
#include "Core/Platform/CpuFeatures.hpp"
#include "Core/Platform/ErrorLog.hpp"
#include "Core/Platform/MemoryCheck.hpp"
#include "TestUtil.hpp"

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

using namespace Zorvath;

TEST(SourceFileName, Separators)
{
    // The last separator of either kind ends the directory part, so a path that mixes both is cut
    // at the slash.
    EXPECT_EQ(source_file_name("C:\\a\\b/c/QGate.cpp"), "QGate.cpp");
    EXPECT_EQ(source_file_name("C:\\a\\b\\QGate.cpp"), "QGate.cpp");
    EXPECT_EQ(source_file_name("/x/y/QCircuit.cpp"), "QCircuit.cpp");
    EXPECT_EQ(source_file_name("plain.cpp"), "plain.cpp");
    EXPECT_EQ(source_file_name("dir/"), "");
}

TEST(ErrorLog, LineThenThrowWithMessageAlone)
{
    testing::internal::CaptureStderr();
    EXPECT_THROW_MSG(log_and_throw("/src/Core/Foo.cpp", 42, "Zorvath::Foo::bar", "bad thing"),
                     std::runtime_error, "bad thing");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Foo.cpp 42 Zorvath::Foo::bar bad thing\n");
}

TEST(ErrorLog, LinesFromConcurrentThreadsStayWhole)
{
    // Each thread logs long lines of its own letter; every captured line must be one
    // thread's line, whole, however the threads interleave.
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            const std::string message(300, char('a' + t));
            for (int i = 0; i < kLines; ++i)
                error_log_line("/src/Core/Foo.cpp", t, "Zorvath::Foo::bar", message);
        });
    for (std::thread& th : threads)
        th.join();
    const std::string log = testing::internal::GetCapturedStderr();
    // A line torn by another thread would become a key of its own, so exactly eight keys with 200
    // counts each means no line was split or lost.
    std::map<std::string, int> seen;
    size_t start = 0;
    for (size_t end = log.find('\n'); end != std::string::npos; start = end + 1, end = log.find('\n', start))
        ++seen[log.substr(start, end - start)];
    EXPECT_EQ(start, log.size()); // nothing after the last newline
    ASSERT_EQ(seen.size(), size_t(kThreads));
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(seen["Foo.cpp " + std::to_string(t) + " Zorvath::Foo::bar " + std::string(300, char('a' + t))], kLines)
            << t;
}

TEST(CheckedAccess, FixedTexts)
{
    std::vector<int> v{1, 2};
    EXPECT_EQ(checked_at(v, 1), 2);
    EXPECT_THROW_MSG(checked_at(v, 2), std::out_of_range, "invalid vector subscript");
    std::map<int, int> m{{1, 2}};
    EXPECT_THROW_MSG(checked_map_at(m, 3), std::out_of_range, "invalid map<K, T> key");
}

TEST(CpuFeatures, ForceGenericSwitch)
{
    // Read before the switch is touched, so the last check holds on processors with and without
    // these instructions.
    const bool native = cpu_supports_avx2_fma();
    force_generic_kernels(true);
    EXPECT_FALSE(cpu_supports_avx2_fma());
    force_generic_kernels(false);
    EXPECT_EQ(cpu_supports_avx2_fma(), native);
}

TEST(MemoryCheck, SaturatingByteCounts)
{
    EXPECT_EQ(saturating_bytes(3, 16), 48u);
    // 2^62 * 4 is 2^64, one more than 64 bits hold; plain multiplication would wrap to 0 and look
    // like a tiny request.
    EXPECT_EQ(saturating_bytes(std::uint64_t(1) << 62, 4), UINT64_MAX);
    EXPECT_EQ(power_of_two_bytes(30, 16), std::uint64_t(16) << 30);
    EXPECT_EQ(power_of_two_bytes(60, 16), UINT64_MAX);
    EXPECT_EQ(power_of_two_bytes(64, 1), UINT64_MAX);
    // Zero units stay zero bytes even where the power of two alone would overflow.
    EXPECT_EQ(power_of_two_bytes(200, 0), 0u);
    EXPECT_EQ(saturating_sum(UINT64_MAX - 1, 2), UINT64_MAX);
    EXPECT_EQ(saturating_sum(5, 7), 12u);
}

// Lowers the soft address-space limit to what the process uses plus `headroom` for the
// test's duration (the hard limit stays, so the old soft limit can be restored).
class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(std::uint64_t headroom)
    {
        getrlimit(RLIMIT_AS, &m_saved);
        std::ifstream status("/proc/self/status");
        std::string key;
        std::uint64_t kib = 0;
        // Reads the first word of each line and drops the rest. If the key never turns up, kib
        // stays 0 and the limit is left alone.
        while (status >> key && key != "VmSize:")
            status.ignore(256, '\n');
        status >> kib;
        struct rlimit lowered = m_saved;
        lowered.rlim_cur = kib * 1024 + headroom;
        // The checks come before the call: setrlimit runs only with a size that was read and a
        // soft limit no higher than the hard one.
        m_ok = kib > 0 && (m_saved.rlim_max == RLIM_INFINITY || lowered.rlim_cur <= m_saved.rlim_max) &&
               setrlimit(RLIMIT_AS, &lowered) == 0;
    }
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &m_saved); }
    bool ok() const { return m_ok; }

private:
    struct rlimit m_saved {};
    bool m_ok = false;
};

TEST(MemoryCheck, AddressSpaceLimitBoundsWhatIsAvailable)
{
    const std::uint64_t headroom = std::uint64_t(256) << 20;
    AddressSpaceLimit limit(headroom);
    // Without the lowered limit the request below could be granted, so the test stops here.
    ASSERT_TRUE(limit.ok());
    const std::uint64_t available = available_memory_bytes();
    // The process's size may shrink by a few pages between the two readings (its heap grows
    // and shrinks as the files are read): a slack of 1 MiB, far below any other bound here.
    EXPECT_LE(available, headroom + (std::uint64_t(1) << 20));
    // 2^30 bytes is four times the 256 MiB of headroom, so it must be refused.
    const std::uint64_t asked = std::uint64_t(1) << 30;
    EXPECT_THROW_PREFIX(require_memory(asked, [] { return std::string("Test : a table"); }), MemoryLimitError,
                        "Test : a table needs 1073741824 bytes (1.0 GiB) of memory, but only ");
    // Small requests are not measured.
    EXPECT_NO_THROW(require_memory(kUnmeasuredRequestBytes - 1, [] { return std::string("Test"); }));
}

TEST(MemoryCheck, UnaddressableRequestIsAlwaysRefused)
{
    try {
        // 2^70 * 8 saturates to UINT64_MAX, which is why the message says "more than" that number.
        require_memory(power_of_two_bytes(70, 8), [] { return std::string("Test : 2^70 doubles"); });
        ADD_FAILURE() << "not refused";
    } catch (const std::bad_alloc& e) { // a MemoryError in Python
        // Searching backwards from position 0 can match only at the start, so this compares a
        // prefix and leaves the varying available size out.
        EXPECT_EQ(std::string(e.what()).rfind("Test : 2^70 doubles needs more than 18446744073709551615 bytes of "
                                              "memory, but only ",
                                              0),
                  0u)
            << e.what();
    }
}
