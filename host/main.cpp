// Start-up in its fixed order, then serving until accepting fails for good.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "host/routes.hpp"
#include "host/startup.hpp"
#include "http/server.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
    platform::prepareConsole();
    std::vector<std::string> args = platform::arguments(argc, argv);
    std::vector<char*> argp;
    // argp points into the strings of args, which must stay alive while chooseSharedDir reads it.
    for (auto& a : args) argp.push_back(a.data());
    std::string sharedDir = host::chooseSharedDir(static_cast<int>(argp.size()), argp.data());
    if (auto made = platform::makeDirs(sharedDir); !made) host::fatal(made.error());
    const std::string accessKey = host::drawKey();

    platform::raiseOpenFileLimit();
    auto listener = http::server::listen(8787);
    // When port 8787 cannot be taken, port 0 lets the system choose one, which is why the port is
    // read back from the server.
    if (!listener) listener = http::server::listen(0);
    if (!listener) host::fatal(listener.error());
    auto& srv = *listener.value();
    const unsigned port = srv.port();

    const std::string link = "http://" + host::lanIP() + ":" + std::to_string(port) + "/?k=" + accessKey;
    std::string b = host::banner(link, sharedDir);
    std::fwrite(b.data(), 1, b.size(), stdout);
    std::fflush(stdout);

    host::routes routes(sharedDir, accessKey, link);

    // The browser gets the localhost page without the key, relying on the gate's loopback check;
    // the detached thread lets serving start without waiting for it.
    std::thread([port] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        platform::openBrowser("http://localhost:" + std::to_string(port) + "/");
    }).detach();

    // When run returns, its failure text is reported and fatal exits with status 1.
    std::string failure = srv.run(routes.handler());
    host::fatal(failure);
}
