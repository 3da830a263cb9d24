#include "Core/Platform/CheckedAccess.hpp"
#include "Core/Platform/CpuFeatures.hpp"
#include "Core/Platform/ErrorLog.hpp"
#include "TestUtil.hpp"

#include <map>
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
