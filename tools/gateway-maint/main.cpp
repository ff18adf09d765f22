// gateway-maint: the technician's tool on the gateway's maintenance port.
//
//   gateway-maint upload IMAGE PORT   sends a firmware image and waits for the restart
//   gateway-maint log PORT            shows the maintenance log, time-stamped, until Ctrl-C
//
// PORT is a serial device (a USB RS-232 cable: /dev/ttyUSB0) or the runner's --maint-pty.
// Exit status: 0 done (upload: the gateway confirmed the end and restarted), 1 cancelled (by
// Ctrl-C or by the gateway), 2 bad input (options, image), 3 the gateway did not answer, 4 the
// port could not be used.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include "gw_maint.h"

namespace {

// Shared by both commands: run_upload hands its address to the Uploader as the cancel flag,
// run_log tests it in its loop. Nothing sets it back to false, so one signal ends the run.
std::atomic<bool> g_stop{false};

// Does no more than store to the atomic, because little else is allowed inside a signal handler;
// output and closing the port are left to the normal flow.
void on_signal(int) {
    g_stop = true;
}

void catch_interrupts() {
    struct sigaction sa {};
    // sa_flags stays zero, so SA_RESTART is off. A poll interrupted in SerialPort::read comes back
    // as 0 bytes, and run_log tests g_stop at once instead of after the rest of its 100 ms.
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

std::string clock_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    // Taken from the same `now` as the seconds, so the two parts cannot straddle a second
    // boundary. A count ending in ...5042 ms gives 42, printed as .042.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms));
    return buf;
}

// A bar redrawn in place on a terminal; plain lines at every tenth otherwise.
class ProgressView {
  public:
    explicit ProgressView(bool tty) : tty_(tty) {}
    void show(const gwmaint::Progress& p) {
        // The average since the first block, not the current speed. While no time has passed the
        // rate is 0, and the time left is then shown as 0 rather than divided by zero.
        const double rate = p.seconds > 0 ? p.bytes_done / p.seconds : 0;
        const double left = rate > 0 ? (p.bytes_total - p.bytes_done) / rate : 0;
        char text[160];
        if (tty_) {
            const int width = 30;
            // Multiplies before dividing, since the division drops the fraction: 50 of 200 blocks
            // gives 30 * 50 / 200 = 7 marks and 23 dots. A total of zero blocks counts as a full
            // bar and avoids the division.
            const int full = p.blocks_total == 0
                                 ? width
                                 : static_cast<int>(width * p.blocks_done / p.blocks_total);
            std::string bar(static_cast<size_t>(full), '#');
            bar.resize(width, '.');
            std::snprintf(text, sizeof text,
                          "\r[%s] %zu/%zu blocks  %zu/%zu bytes  %.0f B/s  %.0f s left ",
                          bar.c_str(), p.blocks_done, p.blocks_total, p.bytes_done, p.bytes_total,
                          rate, left);
            std::fputs(text, stdout);
            // The bar has no newline, so a line-buffered stdout would hold it back without the
            // flush.
            std::fflush(stdout);
            drawn_ = true;
            return;
        }
        // Runs from 0 to 10, and a line is printed when it changes: with 200 blocks, block 39
        // gives 1 and block 40 gives 2. The second condition prints the final state even if the
        // tenth is unchanged.
        const size_t tenth = p.blocks_total == 0 ? 10 : p.blocks_done * 10 / p.blocks_total;
        if (tenth != last_tenth_ || p.blocks_done == p.blocks_total) {
            last_tenth_ = tenth;
            std::printf("sent %zu/%zu blocks, %zu/%zu bytes, %.0f B/s, %.0f s left\n",
                        p.blocks_done, p.blocks_total, p.bytes_done, p.bytes_total, rate, left);
            std::fflush(stdout);
        }
    }
    // Ends the bar's line before other output.
    void end_line() {
        // Does nothing unless a bar stands on the current line, so callers may use it before any
        // output. The next show() draws the bar afresh on the line below.
        if (drawn_) {
            std::fputs("\n", stdout);
            drawn_ = false;
        }
    }

  private:
    bool tty_;
    bool drawn_ = false;
    // Outside the 0 to 10 that show() computes, so the first call prints, even at tenth 0.
    size_t last_tenth_ = 11;
};

int exit_code(gwmaint::UploadResult r) {
    switch (r) {
        case gwmaint::UploadResult::kRestarted:
            return 0;
        case gwmaint::UploadResult::kCancelled:
        case gwmaint::UploadResult::kReceiverCancelled:
            return 1;
        case gwmaint::UploadResult::kNoInvitation:
        case gwmaint::UploadResult::kNoAnswer:
        case gwmaint::UploadResult::kNoRestart:
            return 3;
        case gwmaint::UploadResult::kPortGone:
            return 4;
    }
    // Reached only by a value that is no enumerator, as each of those returns above.
    return 4;
}

int run_upload(const std::string& image_path, const std::string& port_path,
               const gwmaint::UploadOptions& options) {
    std::vector<uint8_t> image;
    // Checked before the port is opened, so an unfit image leaves the gateway undisturbed.
    const std::string why = gwmaint::load_image(image_path, image);
    if (!why.empty()) {
        std::cerr << "gateway-maint: " << why << "\n";
        return 2;
    }
    gwmaint::SerialPort port;
    if (!port.open(port_path)) {
        std::cerr << "gateway-maint: " << port.error() << "\n";
        return 4;
    }
    // Installed only once the port is open; before that, Ctrl-C ends the process in the default
    // way.
    catch_interrupts();
    ProgressView view(::isatty(STDOUT_FILENO) == 1);
    gwmaint::Uploader up(port, options);
    up.set_cancel_flag(&g_stop);
    // The callbacks hold `view` by reference, so it is declared before `up` and outlives it.
    up.on_progress([&](const gwmaint::Progress& p) { view.show(p); });
    up.on_status([&](const std::string& s) {
        view.end_line();
        std::cout << s << std::endl;
    });
    up.on_line([&](const std::string& l) {
        view.end_line();
        std::cout << "gateway: " << l << std::endl;
    });
    const gwmaint::UploadResult r = up.upload(image);
    view.end_line();
    std::cout << gwmaint::Uploader::describe(r) << std::endl;
    return exit_code(r);
}

int run_log(const std::string& port_path) {
    gwmaint::SerialPort port;
    if (!port.open(port_path)) {
        std::cerr << "gateway-maint: " << port.error() << "\n";
        return 4;
    }
    catch_interrupts();
    gwmaint::LineSplitter lines;
    std::string line;
    uint8_t buf[256];
    while (!g_stop) {
        // The 100 ms bound how long a set g_stop can go unnoticed on a quiet line. A result of 0
        // means nothing came, and the loop goes round again; only a negative one ends the log.
        const int n = port.read(buf, sizeof buf, 100);
        if (n < 0) {
            std::cerr << "gateway-maint: " << port_path << ": the port went away\n";
            return 4;
        }
        for (int i = 0; i < n; ++i) {
            // The splitter keeps an unfinished line between calls, so a line may be spread over
            // several reads. Handshake bytes fall to the default and are not shown.
            switch (lines.feed(buf[i], line)) {
                case gwmaint::LineSplitter::Kind::kLine:
                    // The stamp is the time the line's end was handled, not when its first byte
                    // came.
                    std::cout << clock_now() << "  " << line << std::endl;
                    break;
                case gwmaint::LineSplitter::Kind::kStartMarker:
                    std::cout << clock_now() << "  (start-up complete)" << std::endl;
                    break;
                default:
                    break;
            }
        }
    }
    // A signal is the ordinary way out of the log, hence 0, where a cancelled upload gives 1.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "The gateway's maintenance port: firmware upload and live log.\n"
        "PORT is a serial device (115200 8N1, e.g. /dev/ttyUSB0) or the runner's "
        "--maint-pty path."};
    // Exactly one subcommand must be given, which is why anything but `upload` after parsing can
    // only be `log`.
    app.require_subcommand(1);

    std::string image_path, port_path;
    gwmaint::UploadOptions options;
    CLI::App* upload = app.add_subcommand(
        "upload", "send a firmware image by XMODEM and wait for the gateway's restart");
    upload->add_option("IMAGE", image_path, "the firmware image (.bin)")->required();
    upload->add_option("PORT", port_path, "serial device or pseudo-terminal")->required();
    // Parsing writes straight into `options`, so the default from UploadOptions stands when the
    // option is absent. A value outside 1 to 3600 is a parse error and ends with status 2.
    upload
        ->add_option("--invitation-wait", options.invitation_timeout_s,
                     "seconds to wait for the gateway's invitation (it comes after its "
                     "current acquisition cycle)")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    upload
        ->add_option("--restart-wait", options.restart_timeout_s,
                     "seconds to wait for the gateway's start-up after the end")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();

    std::string log_port;
    CLI::App* log =
        app.add_subcommand("log", "show the maintenance log, time-stamped, until Ctrl-C");
    log->add_option("PORT", log_port, "serial device or pseudo-terminal")->required();

    // The help exceptions derive from ParseError, so they must be caught first; otherwise --help
    // would end with status 2. For real errors app.exit prints the message and its own code is
    // dropped.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        (void)app.exit(e);
        return 2;
    }
    if (upload->parsed()) {
        return run_upload(image_path, port_path, options);
    }
    return run_log(log_port);
}
