// The fake upload server as a program, for the end-to-end tests and for trying the
// client by hand. Prints its base URL as its first line and serves until SIGINT or SIGTERM.

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "fake_server/fake_server.hpp"

namespace {

constexpr std::string_view usage =
    "usage: fake_server [--port N] [--limit BYTES] [--max-request BYTES] [--account EMAIL:PASSWORD]...\n"
    "                   [--fault SPEC]...\n"
    "  --port N        listen on 127.0.0.1:N (0, the default, picks a free port)\n"
    "  --limit BYTES   storage limit of every account (default 1 GiB)\n"
    "  --max-request BYTES  a longer request body gets 413 (default 256 MiB)\n"
    "  --account E:P   create an account; its API key is printed on standard error\n"
    "  --fault SPEC    ROUTE[*N]=FAULT, ROUTE one of quota uploads delete_upload account login\n"
    "                  register upload; FAULT one of status:CODE[:BODY] invalid-json array\n"
    "                  delay:MS stall stall-head cut redirect:[CODE:]URL no-poster oversized\n"
    "                  drip:BYTES:MS\n"
    "Control while running: POST /_control/fault (body: SPEC, FAULT none clears),\n"
    "DELETE /_control/faults, POST /_control/account {\"email\",\"password\"},\n"
    "POST /_control/copies {\"api_key\",\"id\",\"count\"},\n"
    "GET|DELETE /_control/requests.\n";

// The whole text has to be a number in the range of N, so the type of the field passed as out sets
// the limit. "80x" fails because parsing stops before the end, but out already holds 80 by then;
// after a false return the value must not be used.
template <class N>
bool parse_number(std::string_view text, N& out) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// Returns the exit status, so main can report and leave in one statement. Status 2 marks a bad
// command line, 1 a server that could not start.
int refuse(std::string_view message) {
    std::cerr << "fake_server: " << message << "\n" << usage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vantrel::fake_server;
    Options options{.log = true};
    // Accounts and faults wait here until the server exists, which takes the finished options in
    // its constructor. Flags can therefore come in any order.
    std::vector<std::pair<std::string, std::string>> accounts;
    std::vector<FaultSpec> faults;
    for (int i = 1; i < argc; ++i) {
        std::string_view flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::cout << usage;
            return 0;
        }
        // Each flag from here on takes a value, so this runs before the name is looked at: an
        // unknown flag in last place is reported as lacking one.
        if (i + 1 >= argc) return refuse(std::string(flag) + " needs a value");
        std::string_view value = argv[++i];
        if (flag == "--port") {
            if (!parse_number(value, options.port)) return refuse("--port needs a number from 0 to 65535");
        } else if (flag == "--limit") {
            if (!parse_number(value, options.limit)) return refuse("--limit needs a number of bytes");
        } else if (flag == "--max-request") {
            if (!parse_number(value, options.max_request)) return refuse("--max-request needs a number of bytes");
        } else if (flag == "--account") {
            // The first colon splits, so a password may hold more of them: "a@b:c:d" gives "a@b"
            // and "c:d". An empty email is refused, an empty password is not.
            auto colon = value.find(':');
            if (colon == std::string_view::npos || colon == 0) return refuse("--account reads EMAIL:PASSWORD");
            accounts.emplace_back(value.substr(0, colon), value.substr(colon + 1));
        } else if (flag == "--fault") {
            auto spec = parse_fault_spec(value);
            if (!spec) return refuse(spec.error());
            faults.push_back(std::move(*spec));
        } else {
            return refuse("unknown option " + std::string(flag));
        }
    }

    // The signals are taken by sigwait below, so the serving threads must not get them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // A new thread inherits the mask of the thread that creates it, so this has to come before the
    // server is started. A signal that arrives early stays pending until sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    FakeServer server(options);
    for (const auto& [email, password] : accounts) {
        // Standard error keeps the keys out of standard output, where a reader expects the URL
        // first.
        std::cerr << "[fake_server] account " << email << " api key " << server.add_account(email, password) << "\n";
    }
    for (auto& spec : faults) {
        if (spec.fault) server.set_fault(spec.route, std::move(*spec.fault));
    }
    // Accounts and faults are in place before this call, so the first request already meets them.
    if (auto started = server.start(); !started) {
        std::cerr << "fake_server: " << started.error() << "\n";
        return 1;
    }
    // The flush matters when standard output is a pipe: the line would otherwise stay in the
    // buffer while the process waits below, and the reader would wait with it.
    std::cout << server.base_url() << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    return 0;
}
