// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrel_launch: runs two or more command lines interleaved (A B A B ...) and reports, for each,
// the median and spread of its wall time, CPU time and peak resident size, with the ratios of the
// first side to each other one. Every script in bench/compare measures through it, so a figure
// never includes a shell's fork and exec, a wall clock that can step, or a quiet moment of the
// machine that only one side had.
//
//   ostrel_launch [--runs N] [--warmup N] [--versus NAME] [--kv FILE] [--json FILE]
//                 [--target SPEC]... SIDE...
//   SIDE: --side NAME [--env NAME=VALUE]... [--unset NAME]... [--stdin FILE] [--stdout FILE]
//         [--stderr FILE] [--chdir DIR] [--setup SHELL-COMMAND] [--allow-status]
//         -- PROGRAM [ARG...] ;
//
// A side's command line ends at a lone ";" (quote it in a shell) or at the end of the arguments.
// Each round runs every side once, in the order given; before the rounds every side runs --warmup
// times (default 1) untimed, so both start from warm caches unless a setup command says
// otherwise. --setup runs through /bin/sh before each run of its side, warm-ups included, and is
// not timed (for instance, dropping the page cache for a cold run). Standard input, output and
// error default to /dev/null. A run that exits non-zero or by a signal stops everything with
// status 2, unless the side has --allow-status.
//
// The report gives the ratios of the first side to each other one, or with --versus NAME those
// of every other side to NAME; --kv and --json give every pair.
//
// Measured per run: wall time from just before posix_spawn to the return of wait4
// (CLOCK_MONOTONIC), CPU time as user + system time from wait4's rusage (the program and the
// children it waited for), and ru_maxrss. The kernel takes a child's peak resident size at exec
// to be at least the peak of the process it was spawned from, so this launcher is linked
// statically and kept small; its own peak is printed as the floor below which no side's figure
// means anything.
//
// --target METRIC:A/B<=LIMIT (METRIC time, cpu or rss; A and B side names) checks the ratio of
// the medians of A to B; the launcher prints each target as met or MISSED and exits 1 when one was
// missed. --kv writes "key=value" lines, --json one JSON object, for scripts ("-" is standard
// output).

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

struct Side {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> set;    // NAME=VALUE
  std::vector<std::string> unset;  // NAME
  std::string in = "/dev/null";
  std::string out = "/dev/null";
  std::string err = "/dev/null";
  std::string chdir;
  std::string setup;
  bool allowStatus = false;
  // One sample per timed run.
  std::vector<double> wallMs, cpuMs, userMs, sysMs, rssKiB;
};

struct Target {
  std::string text;
  std::string metric;  // time, cpu, rss
  std::size_t a = 0, b = 0;
  double limit = 0;
};

[[noreturn]] void die(const std::string& text, int status = 2) {
  std::fprintf(stderr, "ostrel_launch: %s\n", text.c_str());
  std::exit(status);
}

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

double nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string loadAverage() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

// The environment of a side: the launcher's own, less --unset names, with --env settings.
std::vector<std::string> environmentOf(const Side& side) {
  std::vector<std::string> env;
  const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = nameOf(entry);
    const bool dropped =
        std::any_of(side.unset.begin(), side.unset.end(), [&](const std::string& u) { return u == name; }) ||
        std::any_of(side.set.begin(), side.set.end(), [&](const std::string& s) { return nameOf(s) == name; });
    if (!dropped) env.emplace_back(entry);
  }
  env.insert(env.end(), side.set.begin(), side.set.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

struct Sample {
  double wallMs, userMs, sysMs, rssKiB;
  int status;
};

// Runs argv once with the side's redirections and environment.
Sample runOnce(const Side& side, std::vector<std::string> argv, std::vector<std::string> env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, side.in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, side.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, side.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!side.chdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, side.chdir.c_str());
  auto args = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = 0;
  const double start = nowMs();
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) die(side.name + ": cannot run " + argv[0] + ": " + std::strerror(error));
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) die(std::string("wait4: ") + std::strerror(errno));
  }
  const double end = nowMs();
  return {end - start, seconds(usage.ru_utime) * 1e3, seconds(usage.ru_stime) * 1e3,
          static_cast<double>(usage.ru_maxrss), status};
}

void checkStatus(const Side& side, const char* what, int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  if (side.allowStatus && WIFEXITED(status)) return;
  const std::string how = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                            : "ended by signal " + std::to_string(WTERMSIG(status));
  die(side.name + ": " + what + " " + how + (side.err == "/dev/null" ? " (--stderr FILE keeps its errors)" : ""));
}

void runSide(Side& side, bool timed) {
  if (!side.setup.empty()) {
    Side shell = side;
    shell.name = side.name + " setup";
    shell.allowStatus = false;
    const Sample s = runOnce(shell, {"/bin/sh", "-c", side.setup}, environmentOf(side));
    checkStatus(shell, "the setup command", s.status);
  }
  const Sample s = runOnce(side, side.argv, environmentOf(side));
  checkStatus(side, "the command", s.status);
  if (!timed) return;
  side.wallMs.push_back(s.wallMs);
  side.userMs.push_back(s.userMs);
  side.sysMs.push_back(s.sysMs);
  side.cpuMs.push_back(s.userMs + s.sysMs);
  side.rssKiB.push_back(s.rssKiB);
}

// Quantile q of the samples with linear interpolation (q = 0.5 is the median).
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto low = static_cast<std::size_t>(std::floor(at));
  const std::size_t high = std::min(low + 1, v.size() - 1);
  return v[low] + (v[high] - v[low]) * (at - static_cast<double>(low));
}

struct Summary {
  double median, q1, q3, min, max;
};

Summary summarize(const std::vector<double>& v) {
  return {quantile(v, 0.5), quantile(v, 0.25), quantile(v, 0.75), quantile(v, 0), quantile(v, 1)};
}

const std::vector<double>& samplesOf(const Side& side, std::string_view metric) {
  if (metric == "time") return side.wallMs;
  if (metric == "cpu") return side.cpuMs;
  return side.rssKiB;
}

// Ratios of A to B: of the medians, and the range of the per-round ratios.
struct Ratio {
  double ofMedians, min, max;
};

Ratio ratioOf(const Side& a, const Side& b, std::string_view metric) {
  const auto& x = samplesOf(a, metric);
  const auto& y = samplesOf(b, metric);
  std::vector<double> rounds;
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) rounds.push_back(x[i] / y[i]);
  return {quantile(x, 0.5) / quantile(y, 0.5), quantile(rounds, 0), quantile(rounds, 1)};
}

bool validName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

std::size_t sideIndex(const std::vector<Side>& sides, std::string_view name, const std::string& spec) {
  for (std::size_t i = 0; i < sides.size(); ++i) {
    if (sides[i].name == name) return i;
  }
  die(spec + ": no side named " + std::string(name));
}

Target parseTarget(const std::string& spec, const std::vector<Side>& sides) {
  // METRIC:A/B<=LIMIT
  const auto colon = spec.find(':');
  const auto slash = spec.find('/', colon == std::string::npos ? 0 : colon);
  const std::string option = "--target " + spec;
  const auto le = spec.find("<=", slash == std::string::npos ? 0 : slash);
  if (colon == std::string::npos || slash == std::string::npos || le == std::string::npos) {
    die("--target " + spec + ": expected METRIC:A/B<=LIMIT");
  }
  Target t;
  t.text = spec;
  t.metric = spec.substr(0, colon);
  if (t.metric != "time" && t.metric != "cpu" && t.metric != "rss")
    die("--target " + spec + ": metric is time, cpu or rss");
  t.a = sideIndex(sides, spec.substr(colon + 1, slash - colon - 1), option);
  t.b = sideIndex(sides, spec.substr(slash + 1, le - slash - 1), option);
  char* end = nullptr;
  t.limit = std::strtod(spec.c_str() + le + 2, &end);
  if (end == spec.c_str() + le + 2 || *end != '\0') die("--target " + spec + ": the limit is not a number");
  return t;
}

FILE* openOutput(const std::string& path) {
  if (path == "-") return stdout;
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) die("cannot write " + path + ": " + std::strerror(errno));
  return f;
}

// The peak resident size of this process's own memory (VmHWM): what a spawned child can inherit.
// ru_maxrss of the launcher itself would also count whatever exec'd it.
long peakKiBOfSelf() {
  FILE* status = std::fopen("/proc/self/status", "r");
  long kib = -1;
  if (status != nullptr) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    std::fclose(status);
  }
  if (kib < 0) {
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    kib = self.ru_maxrss;
  }
  return kib;
}

void usage() {
  std::fputs(
      "usage: ostrel_launch [--runs N] [--warmup N] [--versus NAME] [--kv FILE] [--json FILE]\n"
      "         [--target METRIC:A/B<=LIMIT]...\n"
      "         --side NAME [--env NAME=VALUE]... [--unset NAME]... [--stdin FILE] [--stdout FILE]\n"
      "                     [--stderr FILE] [--chdir DIR] [--setup SHELL-COMMAND] [--allow-status]\n"
      "                     -- PROGRAM [ARG...] ;   (one --side per command line, two or more)\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 11;
  int warmup = 1;
  std::string kvPath, jsonPath, versus;
  std::vector<std::string> targetSpecs;
  std::vector<Side> sides;

  const auto number = [&](int& i, int min) {
    if (i + 1 >= argc) usage();
    char* end = nullptr;
    const long value = std::strtol(argv[++i], &end, 10);
    if (*end != '\0' || value < min || value > 100000) die(std::string("bad number: ") + argv[i]);
    return static_cast<int>(value);
  };
  const auto text = [&](int& i) -> std::string {
    if (i + 1 >= argc) usage();
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--runs") {
      runs = number(i, 1);
    } else if (arg == "--warmup") {
      warmup = number(i, 0);
    } else if (arg == "--kv") {
      kvPath = text(i);
    } else if (arg == "--json") {
      jsonPath = text(i);
    } else if (arg == "--versus") {
      versus = text(i);
    } else if (arg == "--target") {
      targetSpecs.push_back(text(i));
    } else if (arg == "--side") {
      Side side;
      side.name = text(i);
      if (!validName(side.name)) die("side names are letters, digits, '_', '-' and '.': " + side.name);
      for (const Side& other : sides) {
        if (other.name == side.name) die("two sides named " + side.name);
      }
      for (++i; i < argc && std::string_view(argv[i]) != "--"; ++i) {
        const std::string_view option = argv[i];
        if (option == "--env") {
          side.set.push_back(text(i));
          if (side.set.back().find('=') == std::string::npos) die("--env takes NAME=VALUE");
        } else if (option == "--unset") {
          side.unset.push_back(text(i));
        } else if (option == "--stdin") {
          side.in = text(i);
        } else if (option == "--stdout") {
          side.out = text(i);
        } else if (option == "--stderr") {
          side.err = text(i);
        } else if (option == "--chdir") {
          side.chdir = text(i);
        } else if (option == "--setup") {
          side.setup = text(i);
        } else if (option == "--allow-status") {
          side.allowStatus = true;
        } else {
          die("unknown option of side " + side.name + ": " + std::string(option));
        }
      }
      for (++i; i < argc && std::string_view(argv[i]) != ";"; ++i) side.argv.emplace_back(argv[i]);
      if (side.argv.empty()) die("side " + side.name + " has no command line");
      sides.push_back(std::move(side));
    } else {
      usage();
    }
  }
  if (sides.size() < 2) usage();
  std::vector<Target> targets;
  for (const std::string& spec : targetSpecs) targets.push_back(parseTarget(spec, sides));
  if (!versus.empty()) static_cast<void>(sideIndex(sides, versus, "--versus"));

  for (Side& side : sides) {
    side.wallMs.reserve(static_cast<std::size_t>(runs));
    side.cpuMs.reserve(static_cast<std::size_t>(runs));
    side.userMs.reserve(static_cast<std::size_t>(runs));
    side.sysMs.reserve(static_cast<std::size_t>(runs));
    side.rssKiB.reserve(static_cast<std::size_t>(runs));
  }
  const std::string loadStart = loadAverage();
  for (int w = 0; w < warmup; ++w) {
    for (Side& side : sides) runSide(side, false);
  }
  for (int r = 0; r < runs; ++r) {
    for (Side& side : sides) runSide(side, true);
  }
  const std::string loadEnd = loadAverage();
  const long floorKiB = peakKiBOfSelf();

  // The report for people.
  std::printf(
      "%d interleaved rounds, %d untimed warm-up run%s of each side first; load average %s at start, %s at end\n", runs,
      warmup, warmup == 1 ? "" : "s", loadStart.c_str(), loadEnd.c_str());
  std::printf("median [interquartile range] (min-max)\n");
  std::size_t width = 4;
  for (const Side& side : sides) width = std::max(width, side.name.size());
  const auto cell = [](const Summary& s, const char* unit, double scale) {
    char cellText[160];
    std::snprintf(cellText, sizeof cellText, "%.2f %s [%.2f-%.2f] (%.2f-%.2f)", s.median / scale, unit, s.q1 / scale,
                  s.q3 / scale, s.min / scale, s.max / scale);
    return std::string(cellText);
  };
  for (const Side& side : sides) {
    std::printf("  %-*s  wall %s\n", static_cast<int>(width), side.name.c_str(),
                cell(summarize(side.wallMs), "ms", 1).c_str());
    std::printf("  %-*s  cpu  %s  (user %.2f, sys %.2f)\n", static_cast<int>(width), "",
                cell(summarize(side.cpuMs), "ms", 1).c_str(), quantile(side.userMs, 0.5), quantile(side.sysMs, 0.5));
    std::printf("  %-*s  rss  %s\n", static_cast<int>(width), "", cell(summarize(side.rssKiB), "MiB", 1024).c_str());
  }
  std::vector<std::pair<std::size_t, std::size_t>> shown;  // (numerator, denominator)
  if (versus.empty()) {
    for (std::size_t k = 1; k < sides.size(); ++k) shown.emplace_back(0, k);
  } else {
    const std::size_t v = sideIndex(sides, versus, "--versus");
    for (std::size_t k = 0; k < sides.size(); ++k) {
      if (k != v) shown.emplace_back(k, v);
    }
  }
  for (const auto& [a, b] : shown) {
    std::printf("ratio %s/%s, of the medians (per-round range):", sides[a].name.c_str(), sides[b].name.c_str());
    for (const char* metric : {"time", "cpu", "rss"}) {
      const Ratio r = ratioOf(sides[a], sides[b], metric);
      std::printf(" %s %.3f (%.3f-%.3f)%s", metric, r.ofMedians, r.min, r.max, std::strcmp(metric, "rss") ? ";" : "");
    }
    std::printf("\n");
  }
  std::printf("peak resident sizes below the launcher's own %.2f MiB are not measurable\n",
              static_cast<double>(floorKiB) / 1024);
  bool missed = false;
  std::vector<std::pair<double, bool>> results;
  for (const Target& t : targets) {
    const Ratio r = ratioOf(sides[t.a], sides[t.b], t.metric);
    const bool met = r.ofMedians <= t.limit;
    missed = missed || !met;
    results.emplace_back(r.ofMedians, met);
    std::printf("target %s %s/%s <= %.3f: %.3f (per-round %.3f-%.3f) %s\n", t.metric.c_str(), sides[t.a].name.c_str(),
                sides[t.b].name.c_str(), t.limit, r.ofMedians, r.min, r.max, met ? "met" : "MISSED");
  }
  std::fflush(stdout);

  // The report for scripts.
  const char* metrics[] = {"wall_ms", "cpu_ms", "user_ms", "sys_ms", "rss_kib"};
  const auto samples = [](const Side& side, int m) -> const std::vector<double>& {
    switch (m) {
      case 0:
        return side.wallMs;
      case 1:
        return side.cpuMs;
      case 2:
        return side.userMs;
      case 3:
        return side.sysMs;
      default:
        return side.rssKiB;
    }
  };
  if (!kvPath.empty()) {
    FILE* f = openOutput(kvPath);
    std::fprintf(f, "runs=%d\nwarmup=%d\nload.start=%s\nload.end=%s\nfloor_rss_kib=%ld\n", runs, warmup,
                 loadStart.c_str(), loadEnd.c_str(), floorKiB);
    for (const Side& side : sides) {
      for (int m = 0; m < 5; ++m) {
        const Summary s = summarize(samples(side, m));
        std::fprintf(f, "%s.%s.median=%.4f\n%s.%s.q1=%.4f\n%s.%s.q3=%.4f\n%s.%s.min=%.4f\n%s.%s.max=%.4f\n",
                     side.name.c_str(), metrics[m], s.median, side.name.c_str(), metrics[m], s.q1, side.name.c_str(),
                     metrics[m], s.q3, side.name.c_str(), metrics[m], s.min, side.name.c_str(), metrics[m], s.max);
      }
    }
    for (std::size_t a = 0; a < sides.size(); ++a) {
      for (std::size_t b = 0; b < sides.size(); ++b) {
        if (a == b) continue;
        for (const char* metric : {"time", "cpu", "rss"}) {
          const Ratio r = ratioOf(sides[a], sides[b], metric);
          std::fprintf(f, "ratio.%s/%s.%s=%.4f\nratio.%s/%s.%s.min=%.4f\nratio.%s/%s.%s.max=%.4f\n",
                       sides[a].name.c_str(), sides[b].name.c_str(), metric, r.ofMedians, sides[a].name.c_str(),
                       sides[b].name.c_str(), metric, r.min, sides[a].name.c_str(), sides[b].name.c_str(), metric,
                       r.max);
        }
      }
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
      std::fprintf(f, "target.%zu=%s %.4f %s\n", i + 1, targets[i].text.c_str(), results[i].first,
                   results[i].second ? "met" : "missed");
    }
    if (f != stdout) std::fclose(f);
  }
  if (!jsonPath.empty()) {
    FILE* f = openOutput(jsonPath);
    std::fprintf(
        f, "{\"runs\": %d, \"warmup\": %d, \"load_start\": \"%s\", \"load_end\": \"%s\", \"floor_rss_kib\": %ld,\n",
        runs, warmup, loadStart.c_str(), loadEnd.c_str(), floorKiB);
    std::fprintf(f, " \"sides\": {");
    for (std::size_t i = 0; i < sides.size(); ++i) {
      std::fprintf(f, "%s\n  \"%s\": {", i ? "," : "", sides[i].name.c_str());
      for (int m = 0; m < 5; ++m) {
        const Summary s = summarize(samples(sides[i], m));
        std::fprintf(
            f, "%s\"%s\": {\"median\": %.4f, \"q1\": %.4f, \"q3\": %.4f, \"min\": %.4f, \"max\": %.4f, \"samples\": [",
            m ? ", " : "", metrics[m], s.median, s.q1, s.q3, s.min, s.max);
        const auto& v = samples(sides[i], m);
        for (std::size_t j = 0; j < v.size(); ++j) std::fprintf(f, "%s%.4f", j ? ", " : "", v[j]);
        std::fprintf(f, "]}");
      }
      std::fprintf(f, "}");
    }
    std::fprintf(f, "},\n \"ratios\": {");
    bool first = true;
    for (std::size_t a = 0; a < sides.size(); ++a) {
      for (std::size_t b = 0; b < sides.size(); ++b) {
        if (a == b) continue;
        std::fprintf(f, "%s\n  \"%s/%s\": {", first ? "" : ",", sides[a].name.c_str(), sides[b].name.c_str());
        first = false;
        int m = 0;
        for (const char* metric : {"time", "cpu", "rss"}) {
          const Ratio r = ratioOf(sides[a], sides[b], metric);
          std::fprintf(f, "%s\"%s\": {\"of_medians\": %.4f, \"min\": %.4f, \"max\": %.4f}", m++ ? ", " : "", metric,
                       r.ofMedians, r.min, r.max);
        }
        std::fprintf(f, "}");
      }
    }
    std::fprintf(f, "},\n \"targets\": [");
    for (std::size_t i = 0; i < targets.size(); ++i) {
      std::fprintf(f, "%s{\"target\": \"%s\", \"ratio\": %.4f, \"met\": %s}", i ? ", " : "", targets[i].text.c_str(),
                   results[i].first, results[i].second ? "true" : "false");
    }
    std::fprintf(f, "]}\n");
    if (f != stdout) std::fclose(f);
  }
  return missed ? 1 : 0;
}
