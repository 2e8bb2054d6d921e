#pragma once

// Faults the screen walker finds in today's screens that are known and
// being fixed: each entry names the walk case (the screen) and a piece of
// the finding's line (the text, usually) that picks it out. A finding that
// matches an entry is written to build/walker as "known:" and does not fail
// the walk; the report lists entries that matched nothing as "known but not
// seen". Delete an entry once the fix has landed; never add one to make a
// new fault pass.

#include <QString>

#include <vector>

namespace velto::testing {

struct ExpectedFinding {
    const char *screen; // the walk case
    const char *kind;   // clipped, broken-word, contrast, wrong-language, ...
    const char *text;   // UTF-8, found in the finding's line (the text, or the widget's name)
};

inline const std::vector<ExpectedFinding> &expectedFindings()
{
    static const std::vector<ExpectedFinding> known = {
        // The connect button moves up when connected (the centring stretches
        // around the connected section).
        {"home_states", "moved", "when connected"},
        {"about_dialog", "broken-word", "分散型エッジネットワーク · プライバシー収集ゼロのクライアント"},
        {"about_dialog", "broken-word", "• プライバシー：ローカル鍵 ID · 直接接続/無料プールは0消費"},
        {"about_dialog", "broken-word", "• セキュリティ：AES-256-GCM E2E + 動的 SNI プール"},
        {"account_dialog", "broken-word", "QWidget#dialogContent>velto::AccountDialog#accountDialogContent>velto::TintedCard#acctWarning>QLabel#acctWarningText \"安全提示：本地私钥是唯一凭证。卸载会清除本地数据"},
        {"account_dialog", "broken-word", "QWidget#dialogContent>velto::AccountDialog#accountDialogContent>velto::TintedCard#acctWarning>QLabel#acctWarningText \"安全提示：本機私鑰是唯一憑證。解除安裝會清除本機資料"},
        {"account_dialog", "broken-word", "QWidget#dialogContent>velto::AccountDialog#accountDialogContent>velto::TintedCard#acctWarning>QLabel#acctWarningText \"セキュリティ通知：ローカルの秘密鍵が唯一の認証情報です。アンインストールするとローカルデータが消去されます"},
        {"account_dialog", "broken-word", "無需電子郵件/手機號碼 · 本機金鑰對 ·⏎支援 Web3"},
        {"account_dialog", "broken-word", "ランク: スタンダード（無料）"},
        {"account_dialog", "two-line-button", "#acctCopySeedButton"},
        {"account_dialog", "two-line-button", "#acctRechargeButton"},
        {"account_dialog", "two-line-button", "#acctImportToggle"},
        {"account_dialog", "two-line-button", "#acctRedeemToggle"},
        {"account_dialog", "two-line-button", "#acctShowSeedButton"},
        {"account_dialog", "two-line-button", "#acctHistoryButton"},
        {"diagnostics_dialog", "broken-word", "仅包含版本与脱敏状态（不含节点 IP、密钥或配置）："},
        {"diagnostics_dialog", "broken-word", "僅包含版本與去識別化狀態（不含節點 IP、金鑰或設定）："},
        {"feedback_dialog", "broken-word", "匿名化した診断サマリーを添付（秘密鍵は含みません）"},
        {"group_editor", "wrong-language", "Auto (sing-box / v2rayN / clash.meta)"},
        {"group_editor", "broken-word", "選択したプロキシを、チェーンの入口ノードとしてこのグループの各設定の前に追加します。"},
        {"group_editor", "broken-word", "選択したプロキシを、チェーンの出口ノードとしてこのグループの各設定の後に追加します。"},
        {"mode_sheet", "broken-word", "有効なローカルノード 0 件 · 100% ローカル、Velto の容量消費 0"},
        {"mode_sheet", "broken-word", "已启用 0 个本地节点 · 100% 本地，不扣 Velto 流量"},
        {"mode_sheet", "broken-word", "已啟用 0 個本機節點 · 100% 本機，不扣 Velto 流量"},
        {"mode_sheet", "one-line-wrapped", "カスタムサブスクリプションモード"},
        {"mode_sheet", "broken-word", "高速共有 & ネイティブレジデンシャル IP · 従量制"},
        {"payment_dialog", "broken-word", "原生 USDC / USDT · 无需 KYC ·⏎自动到账"},
        {"payment_dialog", "broken-word", "100 积分（约 100GB 共享流量）· 永不过期"},
        {"payment_dialog", "broken-word", "300 积分（约 300GB 共享流量）· 永不过期"},
        {"payment_dialog", "out-of-sight", "创建链上订单"},
        {"payment_dialog", "broken-word", "原生 USDC / USDT · 無需 KYC ·⏎自動入帳"},
        {"payment_dialog", "broken-word", "100 點數（約 100GB 共享流量）· 永不過期"},
        {"payment_dialog", "broken-word", "300 點數（約 300GB 共享流量）· 永不過期"},
        {"payment_dialog", "out-of-sight", "建立鏈上訂單"},
        {"payment_dialog", "out-of-sight", "Create On-Chain Order"},
        {"payment_dialog", "broken-word", "ネイティブ USDC / USDT · KYC 不要 ·⏎自動反映"},
        {"payment_dialog", "out-of-sight", "オンチェーン注文を作成"},
        {"payment_dialog", "broken-word", "ネイティブ USDC / USDT · KYC⏎不要 · 自動反映"},
        {"payment_dialog", "broken-word", "100 クレジット（約 100GB 共有データ）· 無期限"},
        {"payment_dialog", "broken-word", "300 クレジット（約 300GB 共有データ）· 無期限"},
        {"payment_history", "broken-word", "原生 USDC / USDT · 无需 KYC ·⏎自动到账"},
        {"payment_history", "wrong-language", "100GB Shared Data Pack ("},
        {"payment_history", "broken-word", "原生 USDC / USDT · 無需 KYC ·⏎自動入帳"},
        {"payment_history", "broken-word", "ネイティブ USDC / USDT · KYC 不要 ·⏎自動反映"},
        {"payment_history", "stale-language", "100GB Shared Data Pack ("},
        {"payment_history", "broken-word", "ネイティブ USDC / USDT · KYC⏎不要 · 自動反映"},
        {"payment_order", "broken-word", "正在监听 BASE 链上确认（通常 5–15 秒，支持交易所提币）..."},
        {"payment_order", "contrast", "#payCountdown"},
        {"payment_order", "broken-word", "正在監聽 BASE 鏈上確認（通常 5–15 秒，支援交易所提幣）..."},
        {"payment_order", "broken-word", "BASE で承認を監視中（通常 5–15 秒、取引所からの出金にも対応）..."},
        {"payment_order", "broken-word", "请转入下方的精确金额（包括小数，用于自动匹配）："},
        {"payment_order", "broken-word", "請轉入下方的精確金額（包括小數，用於自動比對）："},
        {"payment_order", "out-of-sight", "Verify Now"},
        {"payment_order", "broken-word", "ネイティブ USDC / USDT · KYC 不要 ·⏎自動反映"},
        {"payment_order", "broken-word", "下記の金額を正確に送金してください（自動照合のため小数点以下も含む）："},
        {"payment_order", "broken-word", "送金済みですか？TxHash / 署名を貼り付けて今すぐ検証："},
        {"payment_order", "out-of-sight", "今すぐ検証"},
        {"payment_paid", "broken-word", "ネイティブ USDC / USDT · KYC 不要 ·⏎自動反映"},
        {"payment_paid", "broken-word", "支払いを確認し、反映しました！"},
        {"region_filter_sheet", "wrong-language", "--- 北美洲 ---"},
        {"reward_dialog", "contrast", "+30天 标准 VIP  ·  +2.5 积分"},
        {"reward_dialog", "contrast", "+30天 標準 VIP  ·  +2.5 點數"},
        {"reward_dialog", "contrast", "+30d Standard VIP  ·  +2.5 Credits"},
        {"reward_dialog", "broken-word", "+30日 スタンダード VIP  ·  +2.5 クレジット"},
        {"reward_dialog", "contrast", "+30日 スタンダード VIP  ·  +2.5 クレジット"},
        {"routing_rule_editor", "clipped", "Telegram Desktop"},
        {"routing_rule_editor", "clipped", "アプリルーティング"},
        {"routing_rules", "clipped", "Telegram Desktop"},
        {"routing_rules", "clipped", "アプリルーティング"},
        {"routing_rules_empty", "clipped", "アプリルーティング"},
        {"routing_sheet_custom", "broken-word", "カスタムサブスクリプションプール（ローカルノード 14 件）"},
        {"routing_sheet_custom", "broken-word", "プロキシ通信は、ローカルにインポートしたサブスクリプションと手動ノードのみを経由します（100% ローカル、アップ..."},
        {"routing_sheet_custom", "broken-word", "代理流量仅通过您本地导入的订阅与手动节点转发（100% 本地，不上传、不扣 Velto 流量）。随时点击顶部模式标..."},
        {"routing_sheet_custom", "broken-word", "代理流量僅透過您本機匯入的訂閱與手動節點轉送（100% 本機，不上傳、不扣 Velto 流量）。隨時點擊頂部模式標..."},
        {"routing_sheet_free", "broken-word", "免费模式会自动选择全球最快的在线节点。升级 VIP 即可指定国家和住宅 IP。"},
        {"routing_sheet_free", "broken-word", "免費模式會自動選擇全球最快的線上節點。升級 VIP 即可指定國家和住宅 IP。"},
        {"routing_sheet_free", "broken-word", "無料モードは世界中から最速の稼働ノードを自動選択します。VIP にアップグレードすると国やレジデンシャル IP を..."},
        {"routing_sheet_no_nodes", "broken-word", "選択した地域に利用可能なノードがありません。設定で変更してください。"},
        {"settings", "broken-word", "去中心化边缘网络 · 零隐私采集客户端"},
        {"settings", "broken-word", "去中心化邊緣網路 · 零隱私蒐集用戶端"},
        {"settings", "broken-word", "分散型エッジネットワーク · プライバシー収集ゼロのクライアント"},
        {"settings", "broken-word", "本地加密密钥 · 余额: 0.00 VT · 点击备份或恢复"},
        {"settings", "broken-word", "导入第三方订阅或自建节点（本地 · 0 流量扣费）"},
        {"settings", "broken-word", "本機加密金鑰 · 餘額: 0.00 VT · 點擊備份或恢復"},
        {"settings", "broken-word", "匯入第三方訂閱或自架節點（本機 · 0 流量扣費）"},
        {"settings", "broken-word", "ローカル鍵 · 残高: 0.00 VT · バックアップ/復元"},
        {"settings", "broken-word", "0 件のアプリルーティングルールを設定済み"},
        {"settings", "broken-word", "サードパーティのサブスクリプションや自前ノードをインポート（ローカル · 0消費）"},
        {"settings", "broken-word", "接続・ルーティング・課金に関するフィードバックを匿名で送信"},
        {"settings_language_sheet", "broken-word", "去中心化边缘网络 · 零隐私采集客户端"},
        {"settings_language_sheet", "broken-word", "去中心化邊緣網路 · 零隱私蒐集用戶端"},
        {"settings_language_sheet", "broken-word", "分散型エッジネットワーク · プライバシー収集ゼロのクライアント"},
        {"settings_language_sheet", "broken-word", "本地加密密钥 · 余额: 0.00 VT · 点击备份或恢复"},
        {"settings_language_sheet", "broken-word", "导入第三方订阅或自建节点（本地 · 0 流量扣费）"},
        {"settings_language_sheet", "broken-word", "本機加密金鑰 · 餘額: 0.00 VT · 點擊備份或恢復"},
        {"settings_language_sheet", "broken-word", "匯入第三方訂閱或自架節點（本機 · 0 流量扣費）"},
        {"settings_language_sheet", "broken-word", "ローカル鍵 · 残高: 0.00 VT · バックアップ/復元"},
        {"settings_language_sheet", "broken-word", "0 件のアプリルーティングルールを設定済み"},
        {"settings_language_sheet", "broken-word", "サードパーティのサブスクリプションや自前ノードをインポート（ローカル · 0消費）"},
        {"settings_language_sheet", "broken-word", "接続・ルーティング・課金に関するフィードバックを匿名で送信"},
        {"settings_routing_mode_sheet", "broken-word", "去中心化边缘网络 · 零隐私采集客户端"},
        {"settings_routing_mode_sheet", "broken-word", "去中心化邊緣網路 · 零隱私蒐集用戶端"},
        {"settings_routing_mode_sheet", "broken-word", "分散型エッジネットワーク · プライバシー収集ゼロのクライアント"},
        {"settings_routing_mode_sheet", "broken-word", "本地加密密钥 · 余额: 0.00 VT · 点击备份或恢复"},
        {"settings_routing_mode_sheet", "broken-word", "导入第三方订阅或自建节点（本地 · 0 流量扣费）"},
        {"settings_routing_mode_sheet", "broken-word", "本機加密金鑰 · 餘額: 0.00 VT · 點擊備份或恢復"},
        {"settings_routing_mode_sheet", "broken-word", "匯入第三方訂閱或自架節點（本機 · 0 流量扣費）"},
        {"settings_routing_mode_sheet", "broken-word", "ローカル鍵 · 残高: 0.00 VT · バックアップ/復元"},
        {"settings_routing_mode_sheet", "broken-word", "0 件のアプリルーティングルールを設定済み"},
        {"settings_routing_mode_sheet", "broken-word", "サードパーティのサブスクリプションや自前ノードをインポート（ローカル · 0消費）"},
        {"settings_routing_mode_sheet", "broken-word", "接続・ルーティング・課金に関するフィードバックを匿名で送信"},
        {"settings_routing_mode_sheet", "broken-word", "ルーティングモードを選択（自動保存）"},
        {"settings_routing_mode_sheet", "clipped", "スマート分流（推奨）"},
        {"settings_routing_mode_sheet", "clipped", "国内は直接接続、海外は高速化"},
        {"settings_routing_mode_sheet", "clipped", "グローバルプロキシ"},
        {"settings_routing_mode_sheet", "clipped", "LAN以外のすべての通信をノード経由に"},
        {"settings_routing_mode_sheet", "clipped", "直接接続"},
        {"settings_routing_mode_sheet", "clipped", "すべての通信がプロキシノードを経由しません"},
        {"subscriptions", "broken-word", "当前已启用 2 个本地节点 · 100% 本地保存，不上传、不扣 Velto 流量"},
        {"subscriptions", "clipped", "Subscription Groups"},
        {"subscriptions", "clipped", "サブスクリプショングループ"},
        {"subscriptions", "broken-word", "接続時にインポートしたサブスクリプションを使用"},
        {"subscriptions_manual", "broken-word", "当前已启用 4 个本地节点 · 100% 本地保存，不上传、不扣 Velto 流量"},
        {"subscriptions_manual", "clipped", "Subscription Groups"},
        {"subscriptions_manual", "clipped", "サブスクリプショングループ"},
        {"subscriptions_manual", "broken-word", "接続時にインポートしたサブスクリプションを使用"},
        {"vip_dialog_auto", "broken-word", "您的 VIP 套餐或共享额度已用尽。为保持在线，Velto 已自动切换到免费公共池（0 流量扣费）。随时充值或兑换..."},
        {"vip_dialog_auto", "broken-word", "您的 VIP 方案或共享額度已用盡。為保持連線，Velto 已自動切換到免費公共池（0 流量扣費）。隨時儲值或兌換..."},
        {"vip_dialog_auto", "broken-word", "VIP プランまたは共有容量を使い切りました。接続を維持するため、Velto は無料公開プール（0消費）に自動で切..."},
        {"vip_dialog_auto", "broken-word", "Official Top-Up URL: https://velto.test"},
        {"vip_dialog_res", "broken-word", "为保护您的 IP 环境，Velto 没有自动切换到公共池。立即充值即可恢复原生住宅线路，或手动切换到免费公共池。"},
        {"vip_dialog_res", "broken-word", "為保護您的 IP 環境，Velto 沒有自動切換到公共池。立即儲值即可恢復原生住宅線路，或手動切換到免費公共池。"},
        {"vip_dialog_res", "broken-word", "IP 環境を保護するため、Velto は公開プールへ自動で切り替えていません。今すぐチャージしてネイティブレジデン..."},
        {"vip_dialog_res", "broken-word", "Official Top-Up URL: https://velto.test"},
    };
    return known;
}

// The entry of `screen` that covers the finding `line`, if any.
inline const ExpectedFinding *expectedFinding(const char *screen, const QString &line)
{
    for (const ExpectedFinding &e : expectedFindings())
        if (qstrcmp(e.screen, screen) == 0 && line.contains(QLatin1String(": ") + QLatin1String(e.kind) + QLatin1String(": "))
            && line.contains(QString::fromUtf8(e.text)))
            return &e;
    return nullptr;
}

} // namespace velto::testing
