#pragma once
// 窗口程序集_创建房间窗口: the room editor's state and logic. It creates a room from a template
// (quick mode), creates one from scratch or edits one, and sends the result as one
// save_nat_info; the service checks the values.
#include "client/app/choice_popup_model.h"
#include "client/app/state.h"
#include "client/link/dispatcher.h"
#include "client/rooms/rooms_env.h"

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kx::client {

inline constexpr std::string_view kEditorTitle = "Kavrix 端口映射 - 编辑房间";
inline constexpr std::string_view kSaveIdle = "确认保存", kSaveBusy = "保存中";
inline constexpr std::string_view kTemplateIdle = "确认此模版创建，自动获取局域网端口，自动选择服务器";
inline constexpr std::string_view kTemplateBusy = "正在为你创建中，请耐心等待一下";
inline constexpr std::string_view kTemplateNoneSelected = "请选择一个模版，如果没有你想要的可以投稿给我们";
inline constexpr std::string_view kQuickSwitchCaption = "不想要快捷模式？点击切换普通模式";
inline constexpr std::string_view kLanCheckIdle = "检查内网信息", kLanCheckBusy = "测试内网中...";
inline constexpr std::string_view kNoServerChosen = "请选择公网服务器";
inline constexpr std::string_view kTooFast = "点击速度太快了，放慢点";
inline constexpr std::string_view kIntroTitle = "公网模式和公网类型的介绍";

/// Section buttons, 1 to 6; section 7 (compression) has no button.
inline constexpr std::array<std::string_view, 6> kEditorSections = {"基础设置", "公网设置", "带宽设置",
                                                                     "房间设置", "高级设置", "设备设置"};
/// The three bandwidth explanations and the note of section 3.
inline constexpr std::array<std::string_view, 3> kBandwidthExplanations = {
    "按流量计费：带宽速度快，优先扣除每日流量，其次流量包，流量为零的时候断开所有连接访问和转发数据，P2P "
    "通道的连接不受影响",
    "不限流量：带宽速度慢，不扣除流量，流量为零的时候也可以正常使用，适合简单稳定的小业务",
    "自适应：根据流量决定策略，有流量的时候按流量计费，没流量的时候自动降低带宽"};
inline constexpr std::string_view kBandwidthNote = "带宽限速只针对中转服务器，双协议 P2P 不会限制速度";

/// One option card of a choice group: its code and caption.
struct ChoiceOption {
  std::string_view code, caption;
};
/// The fixed options of each choice group (the bandwidth captions 1 and 2 change: see the view).
inline constexpr std::array<ChoiceOption, 4> kProtocolOptions = {
    {{"TCP", "TCP 协议"}, {"UDP", "UDP 协议"}, {"HTTP", "HTTP 协议"}, {"HTTPS", "HTTPS 协议"}}};
inline constexpr std::array<ChoiceOption, 2> kModeOptions = {{{"1", "中转服务器"}, {"2", "中转 + P2P"}}};
inline constexpr std::array<ChoiceOption, 2> kTypeOptions = {{{"1", "单点链路"}, {"2", "聚合链路"}}};
inline constexpr std::array<ChoiceOption, 2> kVisibilityOptions = {{{"1", "隐藏不公开"}, {"2", "公开可搜索"}}};
inline constexpr std::array<ChoiceOption, 2> kWebAuthOptions = {{{"1", "无需认证"}, {"2", "需要认证"}}};
inline constexpr std::array<ChoiceOption, 2> kFirewallOptions = {{{"1", "黑名单拦截"}, {"2", "白名单拦截"}}};
inline constexpr std::array<ChoiceOption, 2> kEncryptionOptions = {{{"1", "不加密数据"}, {"2", "要加密数据"}}};
inline constexpr std::array<ChoiceOption, 2> kCompressionOptions = {{{"1", "不压缩数据"}, {"2", "压缩数据"}}};
/// Whether the edge may carry a P2P visit whose direct channels cannot be made.
inline constexpr std::array<ChoiceOption, 2> kP2pRelayOptions = {{{"2", "允许中转"}, {"1", "仅限直连"}}};
inline constexpr std::array<ChoiceOption, 3> kProxyOptions = {{{"1", "禁用"}, {"2", "一代"}, {"3", "二代"}}};
inline constexpr std::array<std::string_view, 7> kDayCaptions = {"一", "二", "三", "四", "五", "六", "日"};

/// One template card of quick mode.
struct TemplateSlotView {
  bool shown = false;
  int templateId = 0;
  std::string name;
  std::string caption;   ///< name + "模版，图片加载中" / "模版，图片异常", empty with a picture
  std::string image;     ///< path of the cached picture, empty without one
  bool selected = false; ///< frame RGB(255, 206, 102), else RGB(35, 37, 44)
  bool operator==(const TemplateSlotView&) const = default;
};

struct RoomEditorView {
  bool visible = false;
  bool templatePage = false;  ///< quick mode shown instead of the settings page
  int section = 1;            ///< 1-6 (7: compression, reachable by no button)
  std::string roomId = "0";
  bool roomIdShown = false;

  // 1 基础设置
  std::string name, protocol{"TCP"}, lanIp{"127.0.0.1"}, lanPort;
  // 2 公网设置
  std::string mode{"1"}, type{"1"};
  std::string serverField;    ///< "#" + id + " " + name, empty when none chosen
  std::string serverId{"0"};  ///< the "服务器ID" line
  std::string publicPort{"0"};
  std::string spare;          ///< never shown: the other kind's value while the protocol is switched
  std::string publicPortLabel{"公网端口"};
  int publicPortMaxLength = 5;
  std::string publicPortHint;
  std::string customDomainHint;
  bool customDomainHintShown = false;
  // 3 带宽设置
  std::string bandwidth{"1"};
  std::string bandwidthCaption1{kNoServerChosen}, bandwidthCaption2{kNoServerChosen};
  // 4 房间设置
  std::string visibility{"1"}, password, webAuth{"1"}, timeout{"30"};
  // 5 高级设置
  std::string firewall{"1"}, encryption{"1"}, proxy{"1"}, compression{"1"};
  std::string p2pRelay{"2"};  ///< P2P 中转: "2" allowed, "1" direct only
  std::array<bool, 7> days{true, true, true, true, true, true, true};
  std::string timeRanges;
  // 6 设备设置
  std::string device;  ///< a device name, "（本机）" removed
  /// The code of the device chosen for the field (empty once the name is typed): two devices
  /// may carry the same name, so a chosen one is not looked up by it.
  std::string deviceCode;

  // Buttons.
  std::string saveCaption{kSaveIdle};
  std::string templateCaption{kTemplateIdle};
  bool quickSwitchShown = true;
  std::string lanCheckCaption{kLanCheckIdle};
  std::string pickerCaption{"选择本机进程"};

  // Quick mode template area.
  std::string templateStatus;       ///< "获取中", "没有可用模版", a failure text
  bool templateStatusShown = false;
  std::string templateHeading;      ///< "可选择模版（" + n + " 个）"
  std::string templatePageLabel{"1 / 1"};
  std::array<TemplateSlotView, 3> templateSlots{};
  int selectedTemplate = 0;         ///< template id, 0 = none
  std::string templateBusy;         ///< "加载中" while a page loads

  /// Digits of the lit days, 1 to 7.
  std::string dayDigits() const;
  bool operator==(const RoomEditorView&) const = default;
};

/// Text fields the user types into.
enum class EditorField { Name, LanIp, LanPort, PublicPort, Password, Timeout, TimeRanges, Device };

/// The eighteen values of one save, in the order of 其他程序集.保存房间信息.
struct RoomSettings {
  std::string name, protocol, lanIp, lanPort, mode, type, serverId, publicPort, bandwidth, visibility, password,
      proxy, firewall, days, encryption, accessTime, compression, sn;
  std::string p2pRelay{"2"};
  bool operator==(const RoomSettings&) const = default;
};

/// The save_nat_info request of 其他程序集.保存房间信息 (every value a JSON string).
std::string saveRoomRequest(const std::string& natId, const RoomSettings& s);

/// Random characters for default names and passwords: each first picks digit, capital or small
/// letter with equal chance.
std::string randomRoomChars(int count);

/// The rate-limit message for a room operated `elapsed` whole seconds ago (under 10).
std::string rateLimitMessage(long long elapsedSeconds);

class RoomEditor {
public:
  /// popup is the shared choice popup (kinds "服务器" and "迁移设备").
  RoomEditor(RoomsEnv& env, RoomStores& stores, ChoicePopupModel& popup);
  ~RoomEditor();  ///< ends and joins running jobs
  RoomEditor(const RoomEditor&) = delete;
  RoomEditor& operator=(const RoomEditor&) = delete;

  StateCell<RoomEditorView>& view() { return view_; }

  /// 其他程序集.打开创建房间窗口: "0" (or empty) opens a new room on the template page.
  void open(const std::string& roomId);
  /// The main window's quick-create tile: get_template_info (the template area shows "获取中"),
  /// then open("0").
  void openQuickCreate();
  /// "取消保存" and the close button: closes the process picker and hides.
  void cancel();
  /// 其他程序集.创建房间_选择设置模块.
  void selectSection(int section);
  /// The quick-mode switch button: the settings page.
  void showSettingsPage();

  // Choice groups, by code.
  void chooseProtocol(const std::string& protocol);
  void chooseMode(const std::string& code);
  void chooseType(const std::string& code);
  void chooseBandwidth(const std::string& code);
  void chooseVisibility(const std::string& code);
  void chooseWebAuth(const std::string& code);
  void chooseFirewall(const std::string& code);
  void chooseEncryption(const std::string& code);
  void chooseCompression(const std::string& code);
  void chooseP2pRelay(const std::string& code);
  void chooseProxy(const std::string& code);
  /// A click on day 1 (Monday) to 7 (Sunday).
  void toggleDay(int day);
  /// 创建房间_选择允许访问周期 with a digit text.
  void setDays(const std::string& digits);
  /// What a text field holds now (the window forwards every edit).
  void setField(EditorField field, std::string text);
  /// A process picker row: LAN address and port.
  void setLan(const std::string& ip, const std::string& port);
  /// The "选择本机进程" caption as the process picker reports it.
  void setPickerCaption(std::string caption);

  /// The server field (frame, arrow): the choice popup of kind "服务器" at (x, y) and get_server_info.
  void openServerChooser(int x, int y);
  /// A server row: column 0 is "id name".
  void pickServer(const ChoiceRow& row);
  /// A click outside a row of the server popup.
  void clearServer();
  /// The device field: the choice popup of kind "迁移设备" and the device list (quiet).
  void openDeviceChooser(int x, int y);
  void pickDevice(const ChoiceRow& row);

  /// "确认保存". True when the request went out.
  bool save();
  /// "检查内网信息".
  void checkLan();
  /// A template card, slot 1-3.
  void selectTemplate(int slot);
  /// The template button.
  void createFromTemplate();
  void prevTemplatePage();
  void nextTemplatePage();
  /// Loads a template page (其他程序集.模版信息换页), on a thread of its own unless inline.
  void loadTemplatePage(int page);
  /// "介绍" and "证书".
  void showIntro();
  void showCertificateNote();

  /// The values a save would send now (without rate limit or sending).
  RoomSettings currentSettings() const;

  // Reply handlers.
  void onSaveReply(const Reply& r);
  void onTemplates(const Reply& r);
  /// get_server_info: parses into the stores and, when allowed, the popup rows.
  void onServerList(const Reply& r);

  /// Hooks into the process picker (closed on save and cancel).
  void setClosePicker(std::function<void()> f);
  /// The device selected on the main window, name and code (a new room's device field).
  void setSelectedDevice(std::function<std::pair<std::string, std::string>()> f);
  /// Called with the nat_id after a successful save (the room list reload goes out here too).
  void setOnSaved(std::function<void(const std::string& natId)> f);

  /// Blocks until no job runs (LAN check, template page, template creation).
  void waitIdle();

private:
  void applyProtocol(RoomEditorView& v, const std::string& protocol) const;
  void runJob(std::function<void(std::stop_token)> job);
  void createJob(std::stop_token st, int templateId);
  void lanJob(std::string ip, std::string port);
  void pageJob(int page);

  RoomsEnv& env_;
  RoomStores& stores_;
  ChoicePopupModel& popup_;
  StateCell<RoomEditorView> view_;
  std::mutex hooksMtx_;
  std::function<void()> closePicker_;
  std::function<void(const std::string&)> onSaved_;
  std::function<std::pair<std::string, std::string>()> selectedDevice_;
  std::mutex jobsMtx_;
  std::vector<std::jthread> jobs_;
  std::atomic<bool> closing_{false};
  std::atomic<int> serverPopupX_{0}, serverPopupY_{0};
};

}  // namespace kx::client
