#include "Core/Platform/CheckedAccess.hpp"
#include "Core/Platform/CpuFeatures.hpp"
#include "Core/Platform/ErrorLog.hpp"
#include "TestUtil.hpp"

#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace Zorvath;

TEST(SourceFileName, Separators)
{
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
    const bool native = cpu_supports_avx2_fma();
    force_generic_kernels(true);
    EXPECT_FALSE(cpu_supports_avx2_fma());
    force_generic_kernels(false);
    EXPECT_EQ(cpu_supports_avx2_fma(), native);
}
