/*
 * Tests name resolution and a TCP connection for a reference host and the terminal server, then
 * writes the figures and a likely cause into a report for the user.
 */
#include "client/app/diagnosis.h"

#include "core/probe/probe.h"
#include "client/link/terminal_client.h"

namespace kx::client {

DiagnosisResult runNetworkDiagnosis(const std::string& referenceHost, const std::string& terminalHost,
                                    const std::string& statusText, int terminalPort) {
  // Both failures give "-1", so resolved tells a failed lookup from a failed connection; a
  // connection in 0 ms counts as success.
  auto probeHost = [](const std::string& host, int port, bool& resolved) {
    const std::string ip = probe::resolveIpv4(host);
    resolved = !ip.empty();
    if (!resolved) return std::string("-1");
    const int ms = probe::tcpConnect(ip, port, 500);
    return std::to_string(ms < 0 ? -1 : ms);
  };
  bool refResolved = false, termResolved = false;
  const std::string refMs = probeHost(referenceHost, 80, refResolved);
  const std::string termMs = probeHost(terminalHost, terminalPort, termResolved);

  DiagnosisResult out;
  out.report = std::string("百度服务器：DNS 解析") + (refResolved ? "正常" : "失败") + "，延迟 " + refMs + " ms\r\n" +
               "终端服务器：DNS 解析" + (termResolved ? "正常" : "失败") + "，延迟 " + termMs + " ms\r\n";
  // The terminal server decides the advice: its lookup is judged first, then its connection. If
  // only the reference host fails, the report ends after the two lines of figures.
  if (refResolved && termResolved && refMs != "-1" && termMs != "-1") {
    out.allWell = true;
    out.report += "\r\n测试结果：一切正常";
    if (statusText == kStatusNoLink) out.report += "\r\n可能问题：电脑开了加速器软件、终端服务器维护、你的 IP 被列入黑名单";
  } else if (!termResolved) {
    out.report += "\r\n测试结果：DNS 问题\r\n解决方案：将本机主备 DNS 改成 119.29.29.29 和 223.5.5.5";
  } else if (termMs == "-1") {
    out.report += "\r\n测试结果：网络问题\r\n解决方案：关闭杀毒软件，关闭防火墙，更换网络";
  }
  return out;
}

}  // namespace kx::client
