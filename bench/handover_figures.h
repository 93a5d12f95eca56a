#pragma once

#include <string>

/// What the frame benchmarks share: an agent child run on a channel, the
/// CPU this process spent meanwhile, and the plain memcpy it is held against.
namespace HandoverFigures {

/// What an agent printed after its line "measuring", and this process's CPU
/// seconds (all threads) from that line to the agent's end.
struct AgentRun {
    std::string report;
    double cpu = 0;
    bool succeeded = false; ///< it ended with status 0
};

/// Runs `python3 SCRIPT ARGUMENTS...` with `channel` as its descriptor 3
/// (named by OV_DESKTOP_CHANNEL) and closes the channel here.
AgentRun runAgent(int channel, char const* script, char const* moduleFolder, char const* argument);

/// The memory files (and DMA-BUFs) this process holds: the stream's buffers.
void printBuffers();

/// Each thread's CPU so far, to see where the handover's time goes.
void printThreads();

/// Prints the frames agent's figures beside a memcpy of as many frames;
/// false when the report is not one.
bool printFrames(AgentRun const& run);

} // namespace HandoverFigures
