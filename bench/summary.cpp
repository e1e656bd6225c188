#include "bench/summary.h"

#include "binding/device_context.h"
#include "target_context_size.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zmxbench {

namespace {

constexpr double kRatioGoal = 1.10;

std::string format(const char* fmt, double a) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, fmt, a);
    return buffer;
}

// "25.1 us", "6.33 ms"
std::string duration(double seconds) {
    if (seconds >= 1e-3) {
        return format("%.3g ms", seconds * 1e3);
    }
    return format("%.3g us", seconds * 1e6);
}

std::string megabytes(double bytesPerSecond) {
    return format("%.5g MB/s", bytesPerSecond / 1e6);
}

std::string percent(double fraction) {
    return format("%.1f %%", fraction * 100);
}

} // namespace

SummaryReporter::SummaryReporter()
    : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

void SummaryReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        if (run.error_occurred) {
            ++failures_;
            continue;
        }
        Result result;
        result.realSeconds =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        for (const auto& counter : run.counters) {
            result.counters[counter.first] = counter.second.value;
        }
        if (run.run_type == Run::RT_Iteration) {
            runs_[run.run_name.function_name].push_back(result);
        }
    }
    ConsoleReporter::ReportRuns(runs);
}

const SummaryReporter::Result* SummaryReporter::find(const std::string& name) const {
    auto it = runs_.find(name);
    if (it == runs_.end() || it->second.empty()) {
        return nullptr;
    }
    std::vector<const Result*> runs;
    for (const Result& r : it->second) {
        runs.push_back(&r);
    }
    std::string key;
    for (const char* candidate : {"ratio", "rate_ratio", "bytes_per_s"}) {
        if (runs[0]->counters.count(candidate) != 0) {
            key = candidate;
            break;
        }
    }
    auto value = [&](const Result* r) {
        if (key.empty()) {
            return r->realSeconds;
        }
        auto c = r->counters.find(key);
        return c != r->counters.end() ? c->second : 0.0;
    };
    std::sort(runs.begin(), runs.end(),
              [&](const Result* a, const Result* b) { return value(a) < value(b); });
    return runs[runs.size() / 2];
}

double SummaryReporter::counter(const std::string& name, const std::string& which) const {
    const Result* result = find(name);
    if (result == nullptr) {
        return -1;
    }
    auto it = result->counters.find(which);
    return it != result->counters.end() ? it->second : -1;
}

double SummaryReporter::largest(const std::string& name, const std::string& which) const {
    double most = -1;
    auto it = runs_.find(name);
    if (it != runs_.end()) {
        for (const Result& r : it->second) {
            auto c = r.counters.find(which);
            if (c != r.counters.end()) {
                most = std::max(most, c->second);
            }
        }
    }
    return most;
}

void SummaryReporter::printSummary(std::ostream& out) const {
    out << "\n==== Summary\n"
        << "(ratios come from two timings taken side by side in one loop; absolute figures are "
           "this machine's)\n";

    // ---- whole path against the floor
    const struct {
        const char* name;
        const char* label;
    } paths[] = {{"data_path/vendor_in_255B", "vendor IN 255 B"},
                 {"data_path/vendor_out_255B", "vendor OUT 255 B"},
                 {"data_path/bulk_write_1MiB", "bulk write 1 MiB"},
                 {"data_path/bulk_read_1MiB", "bulk read 1 MiB"}};
    char line[256];
    bool anyPath = false;
    for (const auto& p : paths) {
        anyPath = anyPath || find(p.name) != nullptr;
    }
    if (anyPath) {
        out << "\nWhole path / floor as a time ratio, time per operation of the whole path "
               "divided by the floor's\n(below 1 is faster; goal: at most "
            << format("%.2f", kRatioGoal) << "; the repetition with the median ratio)\n";
        std::snprintf(line, sizeof line, "  %-18s %12s %12s %10s\n", "", "whole path", "floor",
                      "time ratio");
        out << line;
        for (const auto& p : paths) {
            double ratio = counter(p.name, "ratio");
            if (ratio < 0) {
                continue;
            }
            double whole = counter(p.name, "whole_path_us") / 1e6;
            double floor = counter(p.name, "floor_us") / 1e6;
            std::snprintf(line, sizeof line, "  %-18s %12s %12s %10.3f  %s\n", p.label,
                          duration(whole).c_str(), duration(floor).c_str(), ratio,
                          ratio <= kRatioGoal ? "goal met" : "GOAL MISSED");
            out << line;
        }

        out << "\nLocalAlloc calls per transfer in the driver's data path, the most of any "
               "repetition (goal: 0)\n ";
        for (const auto& p : paths) {
            double allocs = largest(p.name, "LocalAlloc_per_transfer");
            if (allocs >= 0) {
                out << " " << p.label << ": " << format("%g", allocs) << ";";
            }
        }
        out << "\n";
    }

    // ---- the context
    out << "\nDEVICE_CONTEXT: " << sizeof(DEVICE_CONTEXT) << " bytes on this host ("
        << sizeof(void*) * 8 << "-bit pointers)";
    if (ZMX_TARGET_CONTEXT_SIZE > 0) {
        out << ", " << ZMX_TARGET_CONTEXT_SIZE << " bytes on 32-bit ARM (" ZMX_TARGET_COMPILER ")";
    } else {
        out << "; no ARM cross compiler was found to measure the 32-bit size";
    }
    out << "\n";

    // ---- scaling
    const char* works[] = {"vendor_in_255B", "bulk_write_64KiB"};
    bool anyScaling = false;
    for (const auto& r : runs_) {
        anyScaling = anyScaling || r.first.rfind("scaling/", 0) == 0;
    }
    if (anyScaling) {
        out << "\nScaling (bus untimed; aggregate of every application thread; of the "
               "repetitions, the one with the median whole path / floor ratio)\n";
        std::snprintf(line, sizeof line, "  %-28s %5s %11s %12s %12s %11s %11s %10s %11s\n", "",
                      "host", "requests/s", "bytes/s", "floor", "whole path", "N ctl.",
                      "LocalAlloc", "completion");
        out << line;
        std::snprintf(line, sizeof line, "  %-28s %5s %11s %12s %12s %11s %11s %10s %11s\n", "",
                      "ctl.", "", "", "bytes/s", "/ floor,", "/ 1 ctl.,", "/transfer", "threads");
        out << line;
        std::snprintf(line, sizeof line, "  %-28s %5s %11s %12s %12s %11s %11s %10s %11s\n", "", "",
                      "", "", "", "rate ratio", "rate ratio", "", "busy");
        out << line;
        const unsigned deviceCounts[] = {1, 2, 4, 8, 16, 64};
        for (const char* work : works) {
            struct Row {
                std::string name;
                std::string label;
                unsigned controllers;
                std::string alone; // the same devices on one controller, for N > 1
            };
            std::vector<Row> rows;
            auto devicesName = [&](unsigned devices) {
                return std::string("scaling/") + work + "/devices:" + std::to_string(devices);
            };
            for (unsigned controllers : {1u, 2u, 4u}) {
                for (unsigned devices : deviceCounts) {
                    std::string label = std::to_string(devices) +
                                        (devices == 1 ? " device" : " devices") + ", a thread each";
                    if (controllers == 1) {
                        rows.push_back({devicesName(devices), label, 1, ""});
                    } else {
                        rows.push_back(
                            {devicesName(devices) + "/controllers:" + std::to_string(controllers),
                             label, controllers, devicesName(devices)});
                    }
                }
            }
            for (unsigned threads : {2u, 4u}) {
                rows.push_back({std::string("scaling/") + work +
                                    "/one_device/threads:" + std::to_string(threads),
                                "1 device, " + std::to_string(threads) + " threads", 1, ""});
            }
            bool header = false;
            for (const auto& row : rows) {
                if (find(row.name) == nullptr) {
                    continue;
                }
                if (!header) {
                    out << "  " << work << "\n";
                    header = true;
                }
                double requests = counter(row.name, "requests_per_s");
                double bytes = counter(row.name, "bytes_per_s");
                double floor = counter(row.name, "floor_bytes_per_s");
                double ratio = counter(row.name, "rate_ratio");
                double busy = counter(row.name, "completion_thread_busy");
                double alone = row.alone.empty() ? -1 : counter(row.alone, "requests_per_s");
                std::snprintf(line, sizeof line,
                              "    %-26s %5u %11.0f %12s %12s %11s %11s %10g %11s\n",
                              row.label.c_str(), row.controllers, requests,
                              megabytes(bytes).c_str(), floor > 0 ? megabytes(floor).c_str() : "",
                              ratio > 0 ? format("%.3f", ratio).c_str() : "",
                              alone > 0 ? format("%.3f", requests / alone).c_str() : "",
                              largest(row.name, "LocalAlloc_per_transfer"),
                              busy >= 0 ? percent(busy).c_str() : "?");
                out << line;
            }
        }
        out << "  (host ctl.: host controllers, each with its own completion thread; the "
               "devices, and the floor's, go to them in turn;\n"
               "   floor: as many devices without a client on the same controllers, a floor "
               "caller's thread on each, timed in the same loop;\n"
               "   whole path / floor, rate ratio: the whole path's rate divided by the floor's "
               "(above 1 is faster), 1 when the driver and\n"
               "   Device Manager cost nothing;\n"
               "   N ctl. / 1 ctl., rate ratio: the whole path's rate on N host controllers "
               "divided by its rate with as many devices on one\n"
               "   (above 1 is faster; from two runs at different moments, not interleaved);\n"
               "   completion threads busy: the share of the time a completion thread was "
               "running, on average over those with devices)\n";
    }

    // ---- scaling at equal load per controller
    if (anyScaling) {
        out << "\nScaling at equal load (the same number of devices, a thread each, on every "
               "host controller): the whole path's rate per controller\n";
        std::snprintf(line, sizeof line, "  %-28s %12s %12s %11s %12s %11s\n", "devices per",
                      "1 ctl.:", "2 ctl.: per", "2 ctl. /", "4 ctl.: per", "4 ctl. /");
        out << line;
        std::snprintf(line, sizeof line, "  %-28s %12s %12s %11s %12s %11s\n", "controller",
                      "per ctl./s", "ctl./s", "1 ctl., rate", "ctl./s", "1 ctl., rate");
        out << line;
        const unsigned perController[] = {1, 2, 4, 8, 16};
        for (const char* work : works) {
            bool header = false;
            for (unsigned k : perController) {
                auto name = [&](unsigned devices, unsigned controllers) {
                    std::string n =
                        std::string("scaling/") + work + "/devices:" + std::to_string(devices);
                    return controllers > 1 ? n + "/controllers:" + std::to_string(controllers) : n;
                };
                const char* rate =
                    std::strcmp(work, "vendor_in_255B") == 0 ? "requests_per_s" : "bytes_per_s";
                double one = find(name(k, 1)) ? counter(name(k, 1), rate) : -1;
                if (one <= 0) {
                    continue;
                }
                std::string cells[2][2];
                bool any = false;
                for (unsigned i = 0; i < 2; ++i) {
                    unsigned n = i == 0 ? 2 : 4;
                    if (find(name(k * n, n)) == nullptr) {
                        continue;
                    }
                    double each = counter(name(k * n, n), rate) / n;
                    cells[i][0] = rate[0] == 'r' ? format("%.0f", each) : megabytes(each);
                    cells[i][1] = format("%.3f", each / one);
                    any = true;
                }
                if (!any) {
                    continue;
                }
                if (!header) {
                    out << "  " << work << (rate[0] == 'r' ? " (requests/s)" : " (bytes/s)")
                        << "\n";
                    header = true;
                }
                std::string first = rate[0] == 'r' ? format("%.0f", one) : megabytes(one);
                std::snprintf(line, sizeof line, "    %-26u %12s %12s %11s %12s %11s\n", k,
                              first.c_str(), cells[0][0].c_str(), cells[0][1].c_str(),
                              cells[1][0].c_str(), cells[1][1].c_str());
                out << line;
            }
        }
        out << "  (per ctl.: the aggregate rate divided by the number of controllers; N ctl. / "
               "1 ctl.: that divided by the rate of one\n"
               "   controller with as many devices as each of the N has, 1 when a controller "
               "costs the others nothing)\n";
    }

    // ---- the bus model
    const struct {
        const char* name;
        const char* label;
        bool perDevice; // the one-device ceiling applies
    } buses[] = {
        {"bus/high_speed/bulk_write_1MiB", "high speed, 1 device", true},
        {"bus/high_speed/bulk_write_1MiB/devices:2", "high speed, 2 devices", false},
        {"bus/high_speed/bulk_write_1MiB/devices:4", "high speed, 4 devices", false},
        {"bus/full_speed/bulk_write_256KiB", "full speed, 1 device", true},
        {"bus/high_speed/bulk_write_1MiB/time_scale:1", "high speed, 1 device", true},
    };
    bool anyBus = false;
    for (const auto& b : buses) {
        anyBus = anyBus || find(b.name) != nullptr;
    }
    if (anyBus) {
        out << "\nBus model: bulk writes, one transfer in flight per device (emulated time; "
               "the time scale is real ms per emulated ms)\n";
        for (const auto& b : buses) {
            if (find(b.name) == nullptr) {
                continue;
            }
            double rate = counter(b.name, "bytes_per_s");
            double limit = counter(b.name, "limit_bytes_per_s");
            double ceiling = counter(b.name, "ceiling_bytes_per_s");
            std::string label =
                std::string(b.label) + format(", time scale %g", counter(b.name, "time_scale"));
            std::snprintf(line, sizeof line, "  %-38s %12s = %7s of the %s limit", label.c_str(),
                          megabytes(rate).c_str(), percent(rate / limit).c_str(),
                          megabytes(limit).c_str());
            out << line;
            if (b.perDevice) {
                out << "; " << percent(rate / ceiling) << " of the one-chunk-in-flight ceiling "
                    << megabytes(ceiling);
            }
            out << "\n";
        }
        out << "  ceilings: high speed, a 4096-byte chunk is 8 packets in one 125 us microframe "
               "and the next chunk starts at the next microframe: 4096 B / 125 us = 32.768 MB/s;\n"
               "            full speed, 64 packets take 4 frames of 1 ms: 4096 B / 4 ms = "
               "1.024 MB/s\n";
    }
}

} // namespace zmxbench
