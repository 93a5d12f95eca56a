// A stand-in for the helper's supervisor as the requester sees it: it writes
// the status file, and on SIGUSR1 reports a question open, then its answer.
//
//   fake_supervisor STATUS BEFORE AFTER
//
// BEFORE and AFTER are "ANSWER,SCREEN,INPUT,CONTROL,REMEMBERED" (flags 0 or
// 1); BEFORE "x11,SCREEN" writes no portal key and keeps SIGUSR1's default,
// which ends the process; AFTER "exit" ends it instead of answering.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t asked = 0;

struct Report {
    std::string answer;
    bool screen = false;
    bool input = false;
    bool control = false;
    bool remembered = false;
};

Report parse(std::string const& text) {
    Report report;
    auto const comma = text.find(',');
    report.answer = text.substr(0, comma);
    auto flag = [&](size_t index) {
        size_t const at = comma + 1 + 2 * index;
        return comma != std::string::npos && at < text.size() && text[at] == '1';
    };
    report.screen = flag(0);
    report.input = flag(1);
    report.control = flag(2);
    report.remembered = flag(3);
    return report;
}

double wall() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void write(std::string const& path, Report const& report, unsigned asks) {
    auto const b = [](bool value) { return value ? "true" : "false"; };
    std::string json = "{\"screen\":" + std::string(b(report.screen)) +
                       ",\"input\":" + b(report.input) +
                       ",\"supervisor\":" + std::to_string(::getpid()) +
                       ",\"agent\":0,\"time\":" + std::to_string(wall());
    if (report.answer != "x11") {
        json += ",\"portal\":{\"answer\":\"" + report.answer +
                "\",\"asks\":" + std::to_string(asks) + ",\"control\":" + b(report.control) +
                ",\"remembered\":" + b(report.remembered) + "}";
    }
    json += "}";
    auto const temporary = path + ".tmp";
    if (FILE* file = std::fopen(temporary.c_str(), "w")) {
        std::fputs(json.c_str(), file);
        std::fclose(file);
        std::rename(temporary.c_str(), path.c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    std::string const path = argv[1];
    auto const before = parse(argv[2]);
    std::string const after = argv[3];
    if (before.answer != "x11") {
        std::signal(SIGUSR1, [](int) { asked = 1; });
    }
    unsigned asks = 0;
    write(path, before, asks);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!asked) {
            continue;
        }
        asked = 0;
        auto open = before;
        open.answer = "asking";
        write(path, open, asks);
        // Long enough that the requester sees the question open.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (after == "exit") {
            return 0;
        }
        write(path, parse(after), ++asks);
    }
}
