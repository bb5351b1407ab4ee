// SPDX-License-Identifier: MIT
// A shell without components or windows for the restart tests. Its exit hook appends
// "hook" to $PROBE_LOG (as the single-instance guard gives up its name there); APPIMAGE
// names the program a relaunch starts; its arguments are passed on. $PROBE_MODE:
//   restart  a worker requests a restart;
//   close    the main loop ends for another reason (exit status 5);
//   race     both at the same moment, released together by a latch;
//   replaced a worker first renames $PROBE_NEW_FILE over this program's own file (as a
//            package update does), then requests a restart;
//   watched  a worker hands the restart to a watch, which appends "watch", the program and
//            its arguments to $PROBE_LOG, then requests a restart.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string_view>

#include "config/config.h"
#include "shell/app.h"

using corvellan::Result;
using corvellan::shell::App;
using corvellan::shell::AppHandle;

int main(int argc, char** argv) {
  const char* mode_text = std::getenv("PROBE_MODE");
  if (!mode_text) return 2;
  const std::string_view mode = mode_text;
  static std::latch together(mode == "race" ? 2 : 1);
  corvellan::shell::Builder builder;
  builder.setup([mode](App& app) -> Result<void> {
    const AppHandle handle = app.handle();
    handle.on_exit([] {
      if (FILE* log = std::fopen(std::getenv("PROBE_LOG"), "a")) {
        std::fputs("hook\n", log);
        std::fclose(log);
      }
    });
    if (mode == "replaced") {
      handle.spawn([handle] {
        if (std::rename(std::getenv("PROBE_NEW_FILE"), handle.executable().value().c_str()) != 0) std::abort();
        handle.request_restart();
      });
    }
    if (mode == "watched") {
      handle.spawn([handle] {
        handle.watch_restart([](const std::string& program, const std::vector<std::string>& args) {
          if (FILE* log = std::fopen(std::getenv("PROBE_LOG"), "a")) {
            std::fprintf(log, "watch %s", program.c_str());
            for (const auto& arg : args) std::fprintf(log, " [%s]", arg.c_str());
            std::fputs("\n", log);
            std::fclose(log);
          }
        });
        handle.request_restart();
      });
    }
    if (mode == "restart" || mode == "race") {
      handle.spawn([handle, mode] {
        if (mode == "race") {
          together.arrive_and_wait();
          // A little later or not, so that either side may come first.
          const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(getpid() % 400);
          while (std::chrono::steady_clock::now() < until) {
          }
        }
        handle.request_restart();
      });
    }
    if (mode == "close" || mode == "race") {
      handle.run_on_main_thread([handle, mode] {
        if (mode == "race") together.arrive_and_wait();
        handle.exit(5);
      });
    }
    return {};
  });
  corvellan::shell::Builder::BuildError error;
  auto app = builder.build(corvellan::config::app_config(), argc, argv, error);
  if (!app) {
    std::fprintf(stderr, "%s\n", error.message.c_str());
    return 3;
  }
  app->run();
}
