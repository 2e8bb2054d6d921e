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
        // The connect button still moves 2 px between idle and connected:
        // the connected figures' area is measured from their texts.
        {"home_states", "moved", "when connected"},
        {"account_dialog", "broken-word", "QWidget#dialogContent>velto::AccountDialog#accountDialogContent>velto::TintedCard#acctWarning>QLabel#acctWarningText \"安全提示：本地私钥是唯一凭证。卸载会清除本地数据"},
        {"account_dialog", "broken-word", "QWidget#dialogContent>velto::AccountDialog#accountDialogContent>velto::TintedCard#acctWarning>QLabel#acctWarningText \"安全提示：本機私鑰是唯一憑證。解除安裝會清除本機資料"},
        {"account_dialog", "broken-word", "QWidget#dialogContent>velto::AccountDialog#accountDialogContent>velto::TintedCard#acctWarning>QLabel#acctWarningText \"セキュリティ通知：ローカルの秘密鍵が唯一の認証情報です。アンインストールするとローカルデータが消去されます"},
        {"account_dialog", "broken-word", "ランク: スタンダード（無料）"},
        {"account_dialog", "two-line-button", "#acctRechargeButton"},
        {"account_dialog", "two-line-button", "#acctImportToggle"},
        {"account_dialog", "two-line-button", "#acctHistoryButton"},
        {"group_editor", "wrong-language", "Auto (sing-box / v2rayN / clash.meta)"},
        {"payment_history", "wrong-language", "100GB Shared Data Pack ("},
        {"payment_history", "stale-language", "100GB Shared Data Pack ("},
        {"payment_order", "broken-word", "正在监听 BASE 链上确认（通常 5–15 秒，支持交易所提币）..."},
        {"payment_order", "contrast", "#payCountdown"},
        {"payment_order", "broken-word", "正在監聽 BASE 鏈上確認（通常 5–15 秒，支援交易所提幣）..."},
        {"payment_order", "broken-word", "BASE で承認を監視中（通常 5–15 秒、取引所からの出金にも対応）..."},
        {"payment_order", "broken-word", "请转入下方的精确金额（包括小数，用于自动匹配）："},
        {"payment_order", "broken-word", "請轉入下方的精確金額（包括小數，用於自動比對）："},
        {"payment_order", "out-of-sight", "Verify Now"},
        {"payment_order", "broken-word", "下記の金額を正確に送金してください（自動照合のため小数点以下も含む）："},
        {"payment_order", "broken-word", "送金済みですか？TxHash / 署名を貼り付けて今すぐ検証："},
        {"payment_order", "out-of-sight", "今すぐ検証"},
        {"payment_paid", "broken-word", "支払いを確認し、反映しました！"},
        {"routing_rule_editor", "clipped", "Telegram Desktop"},
        {"routing_rule_editor", "clipped", "アプリルーティング"},
        {"routing_rules", "clipped", "Telegram Desktop"},
        {"routing_rules", "clipped", "アプリルーティング"},
        {"routing_rules_empty", "clipped", "アプリルーティング"},
        {"subscriptions", "broken-word", "当前已启用 2 个本地节点 · 100% 本地保存，不上传、不扣 Velto 流量"},
        {"subscriptions", "clipped", "Subscription Groups"},
        {"subscriptions", "clipped", "サブスクリプショングループ"},
        {"subscriptions", "broken-word", "接続時にインポートしたサブスクリプションを使用"},
        {"subscriptions_manual", "broken-word", "当前已启用 4 个本地节点 · 100% 本地保存，不上传、不扣 Velto 流量"},
        {"subscriptions_manual", "clipped", "Subscription Groups"},
        {"subscriptions_manual", "clipped", "サブスクリプショングループ"},
        {"subscriptions_manual", "broken-word", "接続時にインポートしたサブスクリプションを使用"},
        {"vip_dialog_auto", "broken-word", "您的 VIP 方案或共享額度已用盡。為保持連線，Velto 已自動切換到免費公共池（0 流量扣費）。隨時儲值或兌換..."},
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
