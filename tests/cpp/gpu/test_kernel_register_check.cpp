// The build's check of the gate kernels' resources (the CUDA compiler launcher): it passes
// a clean compile, and fails one whose kernels spill registers or need more than 64 of them.
// First on ptxas reports replayed by a stand-in compiler, then, where nvcc is installed, on
// a real compile of a kernel made to spill. Every run of the launcher is a child process
// under an alarm.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Outcome {
    int status = -1; // exit status, or -1 when the launcher did not exit by itself
    std::string err;
};

class KernelCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zv_kernel_check_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        for (const std::string& f : files)
            unlink(f.c_str());
        rmdir(dir.c_str());
    }
    std::string write(const std::string& file, const std::string& text)
    {
        const std::string path = dir + "/" + file;
        std::ofstream(path) << text;
        files.push_back(path);
        return path;
    }
    // Runs the launcher with `command` as the compile it wraps.
    Outcome launch(const std::vector<std::string>& command, unsigned seconds)
    {
        const std::string err_path = dir + "/stderr";
        files.push_back(err_path);
        std::vector<std::string> args{"/bin/sh", ZV_KERNEL_CHECK};
        args.insert(args.end(), command.begin(), command.end());
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(seconds);
            const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        Outcome out;
        out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::stringstream s;
        s << std::ifstream(err_path).rdbuf();
        out.err = s.str();
        return out;
    }
    // A stand-in compiler that prints `report` on stderr, as ptxas -v does, and exits with `code`.
    Outcome replay(const std::string& report, int code)
    {
        const std::string path = write("report", report);
        return launch({"/bin/sh", "-c", "cat \"$1\" >&2; exit \"$2\"", "sh", path, std::to_string(code)}, 60);
    }
    std::string dir;
    std::vector<std::string> files;
};

// One kernel's part of a ptxas report.
std::string kernel_report(const std::string& name, const std::string& arch, int registers, int stack, int stores,
                          int loads)
{
    std::ostringstream s;
    s << "ptxas info    : Compiling entry function '" << name << "' for '" << arch << "'\n"
      << "ptxas info    : Function properties for " << name << "\n"
      << "    " << stack << " bytes stack frame, " << stores << " bytes spill stores, " << loads
      << " bytes spill loads\n"
      << "ptxas info    : Used " << registers << " registers, used 0 barriers, 464 bytes cmem[0]\n"
      << "ptxas info    : Compile time = 12.5 ms\n";
    return s.str();
}

const std::string kX = "_Z16exec_gate_kernelI4XFunEvN6zv_gpu8GateArgsEmmm";
const std::string kOracle = "_Z22exec_gate_kernel_multiI9ORACLEFunEvN6zv_gpu8GateArgsEmmm";

struct ReportCase {
    const char* name;
    std::string report;
    int compiler_status;
    int expected_status;
    std::vector<std::string> expected_lines; // each must appear in the launcher's stderr
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ReplayedReports : public KernelCheck, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReplayedReports, PassOrFailAsTheKernelsDemand)
{
    const ReportCase& c = GetParam();
    const Outcome out = replay(c.report, c.compiler_status);
    EXPECT_EQ(out.status, c.expected_status) << out.err;
    for (const std::string& line : c.expected_lines)
        EXPECT_NE(out.err.find(line), std::string::npos) << line << "\nin:\n" << out.err;
    if (c.expected_lines.empty()) {
        EXPECT_EQ(out.err, ""); // the report itself is not echoed
    }
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, ReplayedReports,
    ::testing::Values(
        // A stack frame without spills (the ORACLE kernels' arrays) is fine.
        ReportCase{"clean", kernel_report(kX, "sm_75", 16, 0, 0, 0) + kernel_report(kOracle, "sm_75", 56, 768, 0, 0),
                   0, 0, {}},
        ReportCase{"spill_stores", kernel_report(kX, "sm_75", 16, 0, 0, 0) + kernel_report(kOracle, "sm_75", 64, 800, 24, 0),
                   0, 1, {"error: kernel " + kOracle + " spills registers (24 bytes stored, 0 bytes loaded) on sm_75"}},
        ReportCase{"spill_loads", kernel_report(kX, "sm_80", 64, 8, 0, 8), 0, 1,
                   {"error: kernel " + kX + " spills registers (0 bytes stored, 8 bytes loaded) on sm_80"}},
        ReportCase{"spill_on_a_later_architecture",
                   kernel_report(kX, "sm_75", 16, 0, 0, 0) + kernel_report(kX, "sm_86", 64, 16, 16, 16), 0, 1,
                   {"spills registers (16 bytes stored, 16 bytes loaded) on sm_86"}},
        ReportCase{"too_many_registers", kernel_report(kOracle, "sm_89", 72, 768, 0, 0), 0, 1,
                   {"error: kernel " + kOracle + " uses 72 registers, above 64 for 1024-thread blocks"}},
        // A failing compile keeps its own status and messages.
        ReportCase{"compile_error", "spill.cu(3): error: identifier \"x\" is undefined\n", 2, 2,
                   {"spill.cu(3): error: identifier \"x\" is undefined"}}),
    [](const auto& info) { return std::string(info.param.name); });

// More live doubles than 64 registers hold, in a kernel bounded to 1024-thread blocks.
constexpr const char* kSpillingKernel = R"(
__global__ void __launch_bounds__(1024) spilling_kernel(double* out, const double* in, int n)
{
    double v[48];
#pragma unroll
    for (int j = 0; j < 48; ++j)
        v[j] = in[threadIdx.x + j * blockDim.x];
    for (int i = 0; i < n; ++i) {
#pragma unroll
        for (int j = 0; j < 48; ++j)
            v[j] = v[j] * v[(j + 1) % 48] + in[i];
    }
#pragma unroll
    for (int j = 0; j < 48; ++j)
        out[threadIdx.x + j * blockDim.x] = v[j];
}
)";

constexpr const char* kCleanKernel = R"(
__global__ void __launch_bounds__(1024) clean_kernel(double* out, const double* in)
{
    out[threadIdx.x] = 2.0 * in[threadIdx.x];
}
)";

TEST_F(KernelCheck, ARealCompileFailsOnAKernelMadeToSpillAndPassesACleanOne)
{
    const std::string nvcc = ZV_NVCC;
    if (nvcc.empty())
        GTEST_SKIP() << "built without CUDA";
    for (bool spills : {true, false}) {
        SCOPED_TRACE(spills);
        const std::string src = write(spills ? "spill.cu" : "clean.cu", spills ? kSpillingKernel : kCleanKernel);
        const std::string obj = dir + "/kernel.o";
        files.push_back(obj);
        const Outcome out =
            launch({nvcc, "--generate-code=arch=compute_75,code=[sm_75]", "-Xptxas=-v", "-c", src, "-o", obj}, 300);
        if (spills) {
            EXPECT_EQ(out.status, 1) << out.err;
            EXPECT_NE(out.err.find("error: kernel _Z15spilling_kernelPdPKdi spills registers"), std::string::npos)
                << out.err;
        } else {
            EXPECT_EQ(out.status, 0) << out.err;
            EXPECT_EQ(out.err, "");
        }
    }
}

} // namespace
