#pragma once
// The network diagnosis of the status button: name resolution and TCP connect times of the
// public reference host (port 80) and of the terminal server (port 2333), with a verdict.
#include <string>

namespace kx::client {

struct DiagnosisResult {
  std::string report;  ///< lines joined with "\r\n", as the "网络诊断结果" box shows them
  bool allWell = false;
};

/// statusText is the status button's caption at the time ("请点击按钮开始网络诊断" adds the
/// list of likely causes to an otherwise clean result).
DiagnosisResult runNetworkDiagnosis(const std::string& referenceHost, const std::string& terminalHost,
                                    const std::string& statusText, int terminalPort = 2333);

}  // namespace kx::client
