/*
 * Checks the table of interface texts and the table of country names in four languages, together
 * with the lookups that read them. The expected keys, codes and English country names are written
 * out here, so a change to either table has to be made in this test as well. Tests that pass a
 * language to trIn or countryDisplayNameIn need no setup, while those calling tr or
 * countryDisplayName depend on the current choice and use a fixture. A lookup that finds nothing
 * returns its key or code, and many checks rely on this to notice a missing entry.
 */
#include "app/core/locale_controller.h"
#include "app/core/text_table.h"
#include "support/test_locale.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <QRegularExpression>
#include <QSet>

#include <vector>

using velto::countryDisplayName;
using velto::countryDisplayNameIn;
using velto::trIn;

namespace {

// The order matters: the texts of each FourLanguageRow are matched to it by index, and the table
// must report its languages in the same order.
const QStringList kLanguages = {"zh_CN", "zh_TW", "en", "ja"};

// Decodes explicitly as UTF-8, since many expected texts contain Chinese, Japanese or symbols.
QString u8(const char *text)
{
    return QString::fromUtf8(text);
}

// Gives the names found between braces, so "{n}/{max} regions ({list})" yields n, max and list. A
// set is used because translations may place parameters in a different order, and comparing sets
// ignores order and repetition.
QSet<QString> placeholders(const QString &text)
{
    // Only letters count as a name, so "{}" or a name with a digit or underscore is not seen as a
    // placeholder. The expression is static and is built once for the many calls made by the table
    // loops.
    static const QRegularExpression placeholder(QStringLiteral("\\{([A-Za-z]+)\\}"));
    QSet<QString> names;
    // Group 1 is the name without its braces.
    for (const auto &match : placeholder.globalMatch(text))
        names.insert(match.captured(1));
    return names;
}

// Keys in the order the screens and the payment dialog expect them.
const char *const kExpectedKeys =
    "connected connecting_short connect_btn status_idle status_starting status_stopping "
    "status_core_err status_connected_detail status_connected_ok status_no_nodes "
    "status_no_nodes_free status_failover status_suspect status_fail refresh_regions_fail settings language "
    "lang_system routing_mode routing_mode_title current_mode mode_smart mode_smart_rec "
    "mode_smart_sub mode_global mode_global_sub mode_direct mode_direct_sub exit_mode_auto "
    "exit_mode_res exit_mode_res_locked region_avail_cnt home_summary home_summary_free "
    "free_global_auto_short free_global_auto_hint rp_region_label rp_all_regions "
    "rp_country_label rp_country_placeholder rp_search_hint rp_search_region_hint "
    "rp_no_match rp_add_btn rp_added_badge rp_pick_country_first rp_already_added "
    "rp_col_region rp_col_country rp_col_nodes rp_delete_btn rp_empty_tunnels "
    "session_usage_short speed_test_btn speed_testing active_route_label verifying_short "
    "stage_sync_nodes stage_verify_tunnel stage_switch_batch connect_timeout_30s "
    "refresh_regions_tip routing_details app_rules_cnt app_rules_sub regions_sub save cancel "
    "confirm close done retry add region_select_title no_regions max_regions_tip "
    "enabled_regions_hdr app_routing_title sub_page_title sub_entry_sub sub_use_toggle "
    "sub_use_desc sub_paste_btn sub_paste_title sub_url_label sub_import_btn "
    "sub_no_valid_nodes sub_import_ok sub_list_unreadable sub_import_fail sub_empty_hint sub_groups_title "
    "sub_add_group sub_refresh_all sub_no_updatable_groups sub_refresh_all_ok "
    "sub_delete_title sub_delete_confirm sub_url_copied sub_field_remark "
    "sub_field_manual_links sub_field_ua sub_field_headers sub_field_regex "
    "sub_field_enable_update sub_field_auto_update sub_field_interval sub_field_allow_http "
    "sub_field_front_proxy sub_field_front_proxy_desc sub_field_landing_proxy "
    "sub_field_landing_proxy_desc sub_proxy_none sub_tab_subscriptions sub_tab_manual "
    "sub_view_details sub_detail_summary sub_manual_empty_hint sub_url_required sub_test_all "
    "sub_test_btn sub_test_timeout sub_test_done sub_back sub_refresh_group "
    "sub_group_details sub_copy_url sub_edit_group sub_group_switch home_mode_custom "
    "home_mode_free home_mode_vip home_mode_vip_res home_mode_sheet_title "
    "home_mode_custom_title home_mode_custom_desc home_mode_free_title home_mode_free_desc "
    "home_mode_vip_title home_mode_vip_desc home_mode_manage home_mode_switched_hint "
    "vip_depleted_auto_title vip_depleted_auto_body vip_depleted_res_title "
    "vip_depleted_res_body vip_depleted_btn_recharge vip_depleted_btn_web "
    "vip_depleted_btn_use_free vip_depleted_btn_ok session_usage_custom home_summary_custom "
    "custom_routing_card_title custom_routing_card_hint custom_routing_manage_btn delete "
    "no_app_rules add_first_rule target_channel ch_direct ch_auto ch_region ch_direct_short "
    "ch_auto_short ch_region_short acct_card_title acct_card_sub acct_card_load_failed acct_load_failed_snack "
    "acct_title acct_sub "
    "copy_pubkey copied_label tier_label tier_vip tier_vip_exp tier_pro tier_banned "
    "tier_free credits_label quota_vip quota_banned quota_normal ticket_valid "
    "ticket_verified ticket_ready verifying refresh_verify verify_ok verify_offline "
    "recharge_btn redeem_btn redeem_hint redeem_now redeem_ing redeem_ok bill_btn seed_title "
    "hide_seed show_seed copy_seed import_seed_link import_seed_hint import_seed_btn "
    "import_ok import_fail import_is_public_key pay_title pay_sub order_history back_to_pay pay_disabled "
    "step1_pkg step2_chain create_order_btn creating_order change_pkg pay_success "
    "order_id_line order_expired order_rem exact_amt_tip copy_amt recv_net copy_addr "
    "listening_chain manual_tx_tip manual_tx_hint verify_tx_btn verifying_tx tx_verified_ok "
    "no_history st_redeemed st_paid st_pending st_expired redeem_item_sub about_title "
    "about_desc about_b1 about_b2 about_b3 ar_no_cloud_presets ar_synced_presets "
    "ar_sync_fail ar_add_rule ar_edit_rule ar_type_app ar_type_domain ar_type_ip "
    "ar_rule_name ar_rule_name_hint ar_android_pkg ar_android_pkg_hint ar_win_proc "
    "ar_win_proc_hint ar_domain_label ar_domain_opt_label ar_domain_hint ar_ip_label "
    "ar_ip_hint ar_no_domip_rules ar_add_domip_btn ar_tag_domain ar_sync_tooltip "
    "ar_add_tooltip ar_tab_app ar_tab_domip acct_key_warn acct_reward_vip "
    "acct_reward_credits acct_tier_res acct_tier_std pay_load_hist_fail pay_exact_amt "
    "pay_recv_addr fb_title fb_sub fb_cat_connect fb_cat_routing fb_cat_speed fb_cat_payment "
    "fb_cat_other fb_desc_hint fb_attach_logs fb_submit fb_too_short fb_sent fb_failed "
    "diag_title diag_desc diag_copy diag_copied upd_title upd_force_title upd_ver_line "
    "upd_open_btn upd_mirror_btn upd_copy_btn upd_later_btn upd_copied upd_no_url chain_base "
    "chain_solana pkg_pack_100g_name pkg_pack_100g_badge pkg_pack_100g_desc "
    "pkg_pack_300g_name pkg_pack_300g_badge pkg_pack_300g_desc pkg_vip_30d_name "
    "pkg_vip_30d_badge pkg_vip_30d_desc pkg_vip_90d_name pkg_vip_90d_badge pkg_vip_90d_desc ";

// One expected row of the country table. The English name may hold non-ASCII letters, as in "Åland
// Islands", and goes through u8() before it is compared.
struct CountryName {
    const char *code;
    const char *english;
};

// The rows are in alphabetical order of code, and the table's own code list is compared with them
// position by position. GB and UK are separate rows with the same name, so a code list without
// either one fails.
const std::vector<CountryName> kExpectedCountries = {
    {"AD", "Andorra"},
    {"AE", "United Arab Emirates"},
    {"AF", "Afghanistan"},
    {"AG", "Antigua & Barbuda"},
    {"AI", "Anguilla"},
    {"AL", "Albania"},
    {"AM", "Armenia"},
    {"AO", "Angola"},
    {"AQ", "Antarctica"},
    {"AR", "Argentina"},
    {"AS", "American Samoa"},
    {"AT", "Austria"},
    {"AU", "Australia"},
    {"AW", "Aruba"},
    {"AX", "Åland Islands"},
    {"AZ", "Azerbaijan"},
    {"BA", "Bosnia & Herzegovina"},
    {"BB", "Barbados"},
    {"BD", "Bangladesh"},
    {"BE", "Belgium"},
    {"BF", "Burkina Faso"},
    {"BG", "Bulgaria"},
    {"BH", "Bahrain"},
    {"BI", "Burundi"},
    {"BJ", "Benin"},
    {"BL", "St. Barthélemy"},
    {"BM", "Bermuda"},
    {"BN", "Brunei"},
    {"BO", "Bolivia"},
    {"BQ", "Caribbean Netherlands"},
    {"BR", "Brazil"},
    {"BS", "Bahamas"},
    {"BT", "Bhutan"},
    {"BV", "Bouvet Island"},
    {"BW", "Botswana"},
    {"BY", "Belarus"},
    {"BZ", "Belize"},
    {"CA", "Canada"},
    {"CC", "Cocos (Keeling) Islands"},
    {"CD", "Congo (DRC)"},
    {"CF", "Central African Republic"},
    {"CG", "Congo (Republic)"},
    {"CH", "Switzerland"},
    {"CI", "Côte d'Ivoire"},
    {"CK", "Cook Islands"},
    {"CL", "Chile"},
    {"CM", "Cameroon"},
    {"CN", "China Mainland"},
    {"CO", "Colombia"},
    {"CR", "Costa Rica"},
    {"CU", "Cuba"},
    {"CV", "Cabo Verde"},
    {"CW", "Curaçao"},
    {"CX", "Christmas Island"},
    {"CY", "Cyprus"},
    {"CZ", "Czechia"},
    {"DE", "Germany"},
    {"DJ", "Djibouti"},
    {"DK", "Denmark"},
    {"DM", "Dominica"},
    {"DO", "Dominican Republic"},
    {"DZ", "Algeria"},
    {"EC", "Ecuador"},
    {"EE", "Estonia"},
    {"EG", "Egypt"},
    {"EH", "Western Sahara"},
    {"ER", "Eritrea"},
    {"ES", "Spain"},
    {"ET", "Ethiopia"},
    {"FI", "Finland"},
    {"FJ", "Fiji"},
    {"FK", "Falkland Islands"},
    {"FM", "Micronesia"},
    {"FO", "Faroe Islands"},
    {"FR", "France"},
    {"GA", "Gabon"},
    {"GB", "United Kingdom"},
    {"GD", "Grenada"},
    {"GE", "Georgia"},
    {"GF", "French Guiana"},
    {"GG", "Guernsey"},
    {"GH", "Ghana"},
    {"GI", "Gibraltar"},
    {"GL", "Greenland"},
    {"GM", "Gambia"},
    {"GN", "Guinea"},
    {"GP", "Guadeloupe"},
    {"GQ", "Equatorial Guinea"},
    {"GR", "Greece"},
    {"GS", "South Georgia"},
    {"GT", "Guatemala"},
    {"GU", "Guam"},
    {"GW", "Guinea-Bissau"},
    {"GY", "Guyana"},
    {"HK", "Hong Kong"},
    {"HM", "Heard & McDonald Islands"},
    {"HN", "Honduras"},
    {"HR", "Croatia"},
    {"HT", "Haiti"},
    {"HU", "Hungary"},
    {"ID", "Indonesia"},
    {"IE", "Ireland"},
    {"IL", "Israel"},
    {"IM", "Isle of Man"},
    {"IN", "India"},
    {"IO", "British Indian Ocean Territory"},
    {"IQ", "Iraq"},
    {"IR", "Iran"},
    {"IS", "Iceland"},
    {"IT", "Italy"},
    {"JE", "Jersey"},
    {"JM", "Jamaica"},
    {"JO", "Jordan"},
    {"JP", "Japan"},
    {"KE", "Kenya"},
    {"KG", "Kyrgyzstan"},
    {"KH", "Cambodia"},
    {"KI", "Kiribati"},
    {"KM", "Comoros"},
    {"KN", "St. Kitts & Nevis"},
    {"KP", "North Korea"},
    {"KR", "South Korea"},
    {"KW", "Kuwait"},
    {"KY", "Cayman Islands"},
    {"KZ", "Kazakhstan"},
    {"LA", "Laos"},
    {"LB", "Lebanon"},
    {"LC", "St. Lucia"},
    {"LI", "Liechtenstein"},
    {"LK", "Sri Lanka"},
    {"LR", "Liberia"},
    {"LS", "Lesotho"},
    {"LT", "Lithuania"},
    {"LU", "Luxembourg"},
    {"LV", "Latvia"},
    {"LY", "Libya"},
    {"MA", "Morocco"},
    {"MC", "Monaco"},
    {"MD", "Moldova"},
    {"ME", "Montenegro"},
    {"MF", "St. Martin"},
    {"MG", "Madagascar"},
    {"MH", "Marshall Islands"},
    {"MK", "North Macedonia"},
    {"ML", "Mali"},
    {"MM", "Myanmar"},
    {"MN", "Mongolia"},
    {"MO", "Macao"},
    {"MP", "Northern Mariana Islands"},
    {"MQ", "Martinique"},
    {"MR", "Mauritania"},
    {"MS", "Montserrat"},
    {"MT", "Malta"},
    {"MU", "Mauritius"},
    {"MV", "Maldives"},
    {"MW", "Malawi"},
    {"MX", "Mexico"},
    {"MY", "Malaysia"},
    {"MZ", "Mozambique"},
    {"NA", "Namibia"},
    {"NC", "New Caledonia"},
    {"NE", "Niger"},
    {"NF", "Norfolk Island"},
    {"NG", "Nigeria"},
    {"NI", "Nicaragua"},
    {"NL", "Netherlands"},
    {"NO", "Norway"},
    {"NP", "Nepal"},
    {"NR", "Nauru"},
    {"NU", "Niue"},
    {"NZ", "New Zealand"},
    {"OM", "Oman"},
    {"PA", "Panama"},
    {"PE", "Peru"},
    {"PF", "French Polynesia"},
    {"PG", "Papua New Guinea"},
    {"PH", "Philippines"},
    {"PK", "Pakistan"},
    {"PL", "Poland"},
    {"PM", "St. Pierre & Miquelon"},
    {"PN", "Pitcairn Islands"},
    {"PR", "Puerto Rico"},
    {"PS", "Palestine"},
    {"PT", "Portugal"},
    {"PW", "Palau"},
    {"PY", "Paraguay"},
    {"QA", "Qatar"},
    {"RE", "Réunion"},
    {"RO", "Romania"},
    {"RS", "Serbia"},
    {"RU", "Russia"},
    {"RW", "Rwanda"},
    {"SA", "Saudi Arabia"},
    {"SB", "Solomon Islands"},
    {"SC", "Seychelles"},
    {"SD", "Sudan"},
    {"SE", "Sweden"},
    {"SG", "Singapore"},
    {"SH", "St. Helena"},
    {"SI", "Slovenia"},
    {"SJ", "Svalbard & Jan Mayen"},
    {"SK", "Slovakia"},
    {"SL", "Sierra Leone"},
    {"SM", "San Marino"},
    {"SN", "Senegal"},
    {"SO", "Somalia"},
    {"SR", "Suriname"},
    {"SS", "South Sudan"},
    {"ST", "São Tomé & Príncipe"},
    {"SV", "El Salvador"},
    {"SX", "Sint Maarten"},
    {"SY", "Syria"},
    {"SZ", "Eswatini"},
    {"TC", "Turks & Caicos Islands"},
    {"TD", "Chad"},
    {"TF", "French Southern Territories"},
    {"TG", "Togo"},
    {"TH", "Thailand"},
    {"TJ", "Tajikistan"},
    {"TK", "Tokelau"},
    {"TL", "Timor-Leste"},
    {"TM", "Turkmenistan"},
    {"TN", "Tunisia"},
    {"TO", "Tonga"},
    {"TR", "Turkey"},
    {"TT", "Trinidad & Tobago"},
    {"TV", "Tuvalu"},
    {"TW", "Taiwan"},
    {"TZ", "Tanzania"},
    {"UA", "Ukraine"},
    {"UG", "Uganda"},
    {"UK", "United Kingdom"},
    {"UM", "U.S. Outlying Islands"},
    {"US", "United States"},
    {"UY", "Uruguay"},
    {"UZ", "Uzbekistan"},
    {"VA", "Vatican City"},
    {"VC", "St. Vincent & Grenadines"},
    {"VE", "Venezuela"},
    {"VG", "British Virgin Islands"},
    {"VI", "U.S. Virgin Islands"},
    {"VN", "Vietnam"},
    {"VU", "Vanuatu"},
    {"WF", "Wallis & Futuna"},
    {"WS", "Samoa"},
    {"XK", "Kosovo"},
    {"YE", "Yemen"},
    {"YT", "Mayotte"},
    {"ZA", "South Africa"},
    {"ZM", "Zambia"},
    {"ZW", "Zimbabwe"},
};

} // namespace

// Lists are compared by position, so a key added to the table has to be added to the expected list
// at the same place; the right set in another order fails.
TEST(TextTableTest, HoldsEveryKeyInTableOrder)
{
    // The literal ends with a space after the last key, which would give an empty last entry if
    // empty parts were kept.
    const QStringList expected = u8(kExpectedKeys).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    EXPECT_EQ(velto::textTableKeys(), expected);
    EXPECT_EQ(velto::textTableLanguages(), kLanguages);
}

// Walks the table's own key list, so a new key is covered without any change here. The English
// text serves as the model: each translation must name the same parameters, or a value passed by
// the caller would be lost or a brace would stay on screen.
TEST(TextTableTest, EveryKeyHasFourTextsWithTheSameParameters)
{
    // Lower-case letters and digits in groups joined by single underscores: "step1_pkg" fits,
    // "Status_Fail" or "a__b" would not.
    static const QRegularExpression keyShape(QStringLiteral("^[a-z0-9]+(_[a-z0-9]+)*$"));
    for (const QString &key : velto::textTableKeys()) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_TRUE(keyShape.match(key).hasMatch());
        const QSet<QString> english = placeholders(trIn("en", key));
        for (const QString &language : kLanguages) {
            const QString text = trIn(language, key);
            SCOPED_TRACE(language.toStdString());
            EXPECT_FALSE(text.isEmpty());
            // A lookup without a result returns the key, so equality here would mean that no text
            // was found.
            EXPECT_NE(text, key);
            // Sets are compared, so a translation may change the order of parameters but may not
            // drop, add or rename one.
            EXPECT_EQ(placeholders(text), english);
            // A stray brace would be a placeholder nobody fills in.
            EXPECT_EQ(text.count(QLatin1Char('{')), text.count(QLatin1Char('}')));
        }
    }
}

// A text equal to the English one most likely was pasted in and left untranslated, which the other
// table checks would accept. A key whose translation really matches English has to be listed as an
// exception.
TEST(TextTableTest, OtherLanguagesAreTranslatedNotCopiedFromEnglish)
{
    // Japanese interfaces label the confirm button "OK" as English does.
    const QSet<QString> repeatsEnglishInJapanese = {"confirm"};
    for (const QString &key : velto::textTableKeys()) {
        SCOPED_TRACE(key.toStdString());
        const QString english = trIn("en", key);
        EXPECT_NE(trIn("zh_CN", key), english);
        EXPECT_NE(trIn("zh_TW", key), english);
        if (!repeatsEnglishInJapanese.contains(key)) {
            EXPECT_NE(trIn("ja", key), english);
        }
    }
}

// One key with its text in each language, in the order of kLanguages. The country test uses the
// same type with a country code as the key.
struct FourLanguageRow {
    const char *key;
    const char *texts[4];
};

// Compares whole texts, including full-width punctuation and spacing. No parameters are passed, so
// placeholders such as {err} must come back as they are written in the table.
TEST(TextTableTest, GivenRowsAreExact)
{
    const std::vector<FourLanguageRow> rows = {
        {"status_idle",
         {"未连接 · 点击中央按钮一键加速", "未連線 · 點擊中央按鈕一鍵加速",
          "Disconnected · Tap center button to connect", "未接続 · 中央のボタンで接続"}},
        {"status_connected_ok",
         {"安全通道已连通（{mode} · 线路畅通）", "安全通道已連通（{mode} · 線路暢通）", "Connected ({mode} · Healthy)",
          "接続完了 ({mode})"}},
        {"status_fail", {"连接失败: {err}", "連線失敗: {err}", "Connection failed: {err}", "接続失敗: {err}"}},
        {"home_summary",
         {"{mode} · {r}地区 · {n}可用", "{mode} · {r}地區 · {n}可用", "{mode} · {r} regions · {n} online",
          "{mode} · {r}地域 · {n}稼働"}},
        {"session_usage_short",
         {"共享: {s} · 免费池: {f} (直连/免费 0 扣费)", "共享: {s} · 免費池: {f} (直連/免費 0 扣費)",
          "Shared: {s} · Free: {f} (0 cost)", "共有: {s} · 無料: {f} (0消費)"}},
        {"regions_sub",
         {"已选 {n}/{max} 个地区（{list}）", "已選 {n}/{max} 個地區（{list}）", "{n}/{max} regions ({list})",
          "{n}/{max} 地域選択（{list}）"}},
        {"sub_use_desc",
         {"当前已启用 {n} 个本地节点 · 100% 本地保存，不上传、不扣 Velto 流量",
          "目前已啟用 {n} 個本機節點 · 100% 本機儲存，不上傳、不扣 Velto 流量",
          "{n} enabled local nodes · 100% local, never uploaded, 0 Velto quota used",
          "有効なローカルノード {n} 件 · 100% ローカル保存、アップロードなし、Velto の容量消費 0"}},
        {"sub_import_ok", {"成功导入 {n} 个节点", "成功匯入 {n} 個節點", "Imported {n} nodes", "{n} 件のノードをインポートしました"}},
        {"acct_card_sub",
         {"本地加密密钥 · 余额: {credits} VT · 点击备份或恢复", "本機加密金鑰 · 餘額: {credits} VT · 點擊備份或恢復",
          "Local Key · Balance: {credits} VT · Backup/Restore", "ローカル鍵 · 残高: {credits} VT · バックアップ/復元"}},
        {"quota_normal",
         {"剩余共享额度：{rem} MB · 已用 {used} MB", "剩餘共享額度：{rem} MB · 已用 {used} MB",
          "Shared Quota Left: {rem} MB · Used {used} MB", "共有残量：{rem} MB · 使用済み {used} MB"}},
        {"order_id_line", {"{pkg} · 订单 {id}", "{pkg} · 訂單 {id}", "{pkg} · Order {id}", "{pkg} · 注文 {id}"}},
        {"upd_ver_line",
         {"最新版本：v{latest}（当前 v{cur}）", "最新版本：v{latest}（目前 v{cur}）",
          "Latest: v{latest} (Current: v{cur})", "最新版：v{latest}（現在 v{cur}）"}},
    };
    for (const auto &row : rows) {
        for (int i = 0; i < 4; ++i) {
            // The trace names both key and language, since one failing comparison inside two loops
            // would not tell which text is wrong.
            SCOPED_TRACE(std::string(row.key) + " " + kLanguages[i].toStdString());
            EXPECT_EQ(trIn(kLanguages[i], row.key), u8(row.texts[i]));
        }
    }
}

// The lookups are made without parameters, so {name} and {chain} stay in the expected texts.
TEST(TextTableTest, EnglishTextsOfScreens)
{
    // A sample across the screens, including texts with line breaks, quotes
    // and symbols that are easy to mangle.
    const std::vector<std::pair<const char *, const char *>> rows = {
        {"connect_timeout_30s", "No working node found within 30s. Disconnected — please retry or switch mode."},
        {"sub_empty_hint",
         "No custom subscriptions yet\nImport sing-box JSON / Clash YAML / VLESS / VMess / Trojan / SS / Hysteria2 URLs "
         "or links\nSwitch back to Velto anytime for clean native residential IPs"},
        {"sub_delete_confirm", "Delete subscription group \"{name}\"?"},
        {"ch_direct", "🟢 Direct (Bypass)"},
        {"refresh_verify", "Verify ›"},
        {"listening_chain",
         "Monitoring {chain} for confirmation (usually 5–15s, exchange withdrawals supported)..."},
        {"pkg_vip_90d_badge", "~$3.3/mo"},
        {"chain_solana", "Solana (Fast ~$0.001)"},
        {"acct_tier_res", "Pure VIP"},
    };
    for (const auto &[key, text] : rows)
        EXPECT_EQ(trIn("en", key), u8(text)) << key;
}

// The result is the key itself and not an empty text, so a missing entry stays visible on screen.
// The inputs cover a plausible but absent key, a wrong case, non-ASCII text, a very long key and
// an empty one.
TEST(TextLookupTest, MissingKeyComesBackUnchangedInEveryLanguage)
{
    for (const QString &language : kLanguages) {
        EXPECT_EQ(trIn(language, "no_such_key"), "no_such_key");
        EXPECT_EQ(trIn(language, QStringLiteral("chain_ethereum")), "chain_ethereum");
        // The table has "status_fail", but keys are matched with their case, so this one is not
        // found.
        EXPECT_EQ(trIn(language, QStringLiteral("Status_Fail")), "Status_Fail");
        EXPECT_EQ(trIn(language, u8("状态")), u8("状态"));
        EXPECT_EQ(trIn(language, QString(200, QLatin1Char('a'))), QString(200, QLatin1Char('a')));
        EXPECT_EQ(trIn(language, ""), "");
    }
}

// The fallback for an unknown language is zh_CN and not English. Language codes are compared with
// their case, so "EN" counts as unknown and does not read the English text.
TEST(TextLookupTest, UnknownLanguageReadsSimplifiedChinese)
{
    EXPECT_EQ(trIn("fr", "status_fail"), u8("连接失败: {err}"));
    EXPECT_EQ(trIn("", "connected"), trIn("zh_CN", "connected"));
    EXPECT_EQ(trIn("EN", "connected"), trIn("zh_CN", "connected"));
}

// trIn takes a key as QString or as plain characters, and both forms must find the same text.
// Converting to Latin-1 loses nothing, because the keys consist of ASCII letters, digits and
// underscores.
TEST(TextLookupTest, TextKeyAndCharKeyAgree)
{
    for (const QString &key : velto::textTableKeys())
        EXPECT_EQ(trIn("ja", key), trIn("ja", key.toLatin1().constData())) << key.toStdString();
}

// One replacement check, always read in English. The key may also be a string that is not in the
// table; it then comes back as the text in which the parameters are replaced.
struct ReplacementCase {
    const char *name;
    const char *key;
    // The order of the entries is part of the case, because parameters are applied one after
    // another.
    velto::TextParams params;
    const char *expected;
};

// Each parameter is replaced in the whole text before the next one is taken, so a value can itself
// contain a placeholder that a later parameter fills. With pkg "P{id}" first, "{pkg} · Order {id}"
// becomes "P{id} · Order {id}" and then "P7 · Order 7". With id first, the braces brought in by
// pkg come too late and stay. Names not in the text are ignored, placeholders without a value
// remain, and giving a name twice keeps the last value.
TEST(TextLookupTest, PlaceholderReplacement)
{
    const std::vector<ReplacementCase> cases = {
        {"one parameter", "status_fail", {{"err", "timeout"}}, "Connection failed: timeout"},
        {"parameter the text lacks", "status_fail", {{"mode", "Global"}, {"err", "x"}}, "Connection failed: x"},
        {"parameter not given", "status_fail", {}, "Connection failed: {err}"},
        {"one of two given", "upd_ver_line", {{"cur", "1.1.142"}}, "Latest: v{latest} (Current: v1.1.142)"},
        {"name is case-sensitive", "status_fail", {{"ERR", "x"}}, "Connection failed: {err}"},
        {"empty value", "status_fail", {{"err", ""}}, "Connection failed: "},
        {"value with its own placeholder", "status_fail", {{"err", "{err}"}}, "Connection failed: {err}"},
        {"value with a later placeholder", "order_id_line", {{"pkg", "P{id}"}, {"id", "7"}}, "P7 · Order 7"},
        {"value with an earlier placeholder", "order_id_line", {{"id", "7"}, {"pkg", "P{id}"}}, "P{id} · Order 7"},
        {"repeated name keeps the last value", "status_fail", {{"err", "a"}, {"err", "b"}}, "Connection failed: b"},
        {"missing key still gets its parameters", "x_{n}_{n}", {{"n", "1"}}, "x_1_1"},
        {"brace without a name", "{}{n", {{"", "e"}, {"n", "z"}}, "e{n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(trIn("en", c.key, c.params), u8(c.expected)) << c.name;
}

TEST(TextLookupTest, RepeatedPlaceholderIsReplacedEverywhere)
{
    // No table text repeats a placeholder, so a missing key (returned as
    // itself) carries the text.
    EXPECT_EQ(trIn("en", QStringLiteral("{n} of {n}, {n}"), {{"n", "3"}}), "3 of 3, 3");
    // The inserted "{n}" is not searched again for the same parameter, so the replacement ends and
    // the text looks unchanged.
    EXPECT_EQ(trIn("en", QStringLiteral("{n}{n}"), {{"n", "{n}"}}), "{n}{n}");
}

// A hash has no fixed order, so parameters taken from one may be applied in any sequence. The
// result is still certain here because neither value contains a placeholder.
TEST(TextLookupTest, ParametersFromAHashAreApplied)
{
    QHash<QString, QString> params;
    params.insert("s", "1.2 GB");
    params.insert("f", "300 MB");
    EXPECT_EQ(trIn("en", "session_usage_short", params), "Shared: 1.2 GB · Free: 300 MB (0 cost)");
    EXPECT_EQ(trIn("ja", "session_usage_short", params), u8("共有: 1.2 GB · 無料: 300 MB (0消費)"));
}

// Parameter names are taken from the English text alone. A translation that uses a name English
// does not have would keep its braces and fail, which is what a caller filling in the documented
// names would see.
TEST(TextLookupTest, EveryLanguageFillsInTheSameParameters)
{
    for (const QString &key : velto::textTableKeys()) {
        // Built once for each key and reused for all four languages. The values are wrapped in
        // angle brackets, not braces, so a placeholder found afterwards can only come from the
        // table text.
        velto::TextParams params;
        for (const QString &name : placeholders(trIn("en", key)))
            params.set(name, "<" + name + ">");
        for (const QString &language : kLanguages) {
            const QString text = trIn(language, key, params);
            EXPECT_TRUE(placeholders(text).isEmpty()) << key.toStdString() << " " << language.toStdString();
        }
    }
}

// Fixture for lookups that take no language argument. It holds a locale of its own for the choice,
// and resets the Qt default locale that the system-choice test changes.
class CurrentLanguageTest : public ::testing::Test {
protected:
    // The default QLocale belongs to the whole process, so a value such as ja_JP would otherwise
    // reach later tests. This runs before the fixture's members are destroyed.
    void TearDown() override { QLocale::setDefault(QLocale::c()); }
    void choose(const QString &choice) { m_locale().setLanguageChoiceSilently(choice); }

private:
    velto::testing::TestLocale m_locale{QStringLiteral("system")};
};

// The same calls are repeated after each change of choice, so a text kept from an earlier lookup
// would show up as the wrong language. Both kinds of key are used with tr, and the country code
// works in either case.
TEST_F(CurrentLanguageTest, LookupsFollowTheLanguageChoice)
{
    choose("en");
    EXPECT_EQ(velto::tr("status_fail", {{"err", "boom"}}), "Connection failed: boom");
    EXPECT_EQ(countryDisplayName("kr", ""), "South Korea");
    choose("zh_TW");
    EXPECT_EQ(velto::tr(QStringLiteral("status_fail"), {{"err", "boom"}}), u8("連線失敗: boom"));
    EXPECT_EQ(countryDisplayName("KR", ""), u8("南韓"));
    choose("ja");
    EXPECT_EQ(velto::tr("connected"), trIn("ja", "connected"));
    // The missing-key rule holds for tr as well as for trIn.
    EXPECT_EQ(velto::tr("no_such_key"), "no_such_key");
}

// The choice is set once and only the default locale changes afterwards, so "system" has to be
// resolved at each lookup and not when it is chosen.
TEST_F(CurrentLanguageTest, SystemChoiceFollowsThePlatformLocaleAtEachLookup)
{
    choose("system");
    // A Hong Kong locale reads the traditional Chinese texts, although the table has zh_TW and no
    // zh_HK.
    QLocale::setDefault(QLocale("zh_HK"));
    EXPECT_EQ(velto::tr("status_fail"), u8("連線失敗: {err}"));
    QLocale::setDefault(QLocale("ja_JP"));
    EXPECT_EQ(velto::tr("status_fail"), u8("接続失敗: {err}"));
    // A system locale without a matching language reads English. This differs from passing an
    // unknown language to trIn, which reads simplified Chinese.
    QLocale::setDefault(QLocale("pt_BR"));
    EXPECT_EQ(countryDisplayName("mo", ""), "Macao");
}

// The empty fallback matters: a code absent from the table then comes back as itself, such as "AD"
// in place of "Andorra", and the comparison fails.
TEST(CountryTableTest, HoldsEveryCodeInOrderWithItsEnglishName)
{
    QStringList expectedCodes;
    for (const auto &country : kExpectedCountries) {
        expectedCodes.append(country.code);
        EXPECT_EQ(countryDisplayNameIn("en", country.code, ""), u8(country.english)) << country.code;
    }
    // Checks the opposite direction too: a code that exists in the table but not in the expected
    // rows, or stands elsewhere, fails here.
    EXPECT_EQ(velto::countryCodes(), expectedCodes);
}

// Uses the table's own codes, so added countries are covered as well. A name must not be empty,
// the fallback or the code, which together rule out a missing entry.
TEST(CountryTableTest, EveryCodeHasFourNames)
{
    for (const QString &code : velto::countryCodes()) {
        for (const QString &language : kLanguages) {
            // The fallback is a word that is no country name, so it can be recognised if the
            // lookup has to use it.
            const QString name = countryDisplayNameIn(language, code, "fallback");
            EXPECT_FALSE(name.isEmpty()) << code.toStdString();
            EXPECT_NE(name, "fallback") << code.toStdString();
            EXPECT_NE(name, code) << code.toStdString();
        }
        const QString english = countryDisplayNameIn("en", code, "");
        // As with the interface texts, a name equal to the English one is taken as not translated.
        // There are no exceptions here, so each added country needs its own name in both Chinese
        // forms and in Japanese.
        EXPECT_NE(countryDisplayNameIn("zh_CN", code, ""), english) << code.toStdString();
        EXPECT_NE(countryDisplayNameIn("zh_TW", code, ""), english) << code.toStdString();
        EXPECT_NE(countryDisplayNameIn("ja", code, ""), english) << code.toStdString();
    }
}

// Pins the exact wording for a few codes, among them names that differ between the Chinese forms
// by more than the script, such as "韩国" and "南韓".
TEST(CountryTableTest, GivenRowsAreExact)
{
    const std::vector<FourLanguageRow> rows = {
        {"CN", {"中国大陆", "中國大陸", "China Mainland", "中国本土"}},
        {"HK", {"中国香港", "中國香港", "Hong Kong", "香港"}},
        {"MO", {"中国澳门", "中國澳門", "Macao", "マカオ"}},
        {"TW", {"中国台湾", "中國台灣", "Taiwan", "台湾"}},
        {"US", {"美国", "美國", "United States", "アメリカ"}},
        {"GB", {"英国", "英國", "United Kingdom", "イギリス"}},
        {"UK", {"英国", "英國", "United Kingdom", "イギリス"}},
        {"KR", {"韩国", "南韓", "South Korea", "韓国"}},
        {"XK", {"科索沃", "科索沃", "Kosovo", "コソボ"}},
    };
    for (const auto &row : rows) {
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(countryDisplayNameIn(kLanguages[i], row.key, ""), u8(row.texts[i])) << row.key << " " << i;
    }
}

// The two codes are separate entries, so a name changed in one has to be changed in the other. The
// lower-case "uk" also checks that letter case does not matter.
TEST(CountryTableTest, UkAndGbAgreeInEveryLanguage)
{
    for (const QString &language : kLanguages)
        EXPECT_EQ(countryDisplayNameIn(language, "uk", ""), countryDisplayNameIn(language, "GB", ""));
}

// One lookup of a country name with its own language, code and fallback. Code, fallback and
// expected name go through u8(), so they may hold non-ASCII text.
struct CountryCase {
    const char *name;
    const char *language;
    const char *code;
    const char *fallback;
    const char *expected;
};

// The result is chosen in three steps: the table's name if the code is found in any letter case,
// else the fallback if it is not empty, else the code exactly as passed. So "hK" gives "Hong
// Kong", "ZZ" with "Other" gives "Other", and "zz" without a fallback stays "zz" and is not turned
// to upper case. The code is not trimmed, so " us" is not found. An unknown language reads zh_CN
// here too, which is why "de" in language "de" gives "德国".
TEST(CountryTableTest, LookupCases)
{
    const std::vector<CountryCase> cases = {
        {"lower case code", "en", "hk", "", "Hong Kong"},
        {"mixed case code", "en", "hK", "", "Hong Kong"},
        {"found code ignores the fallback", "en", "JP", "Elsewhere", "Japan"},
        {"missing code takes the fallback", "en", "ZZ", "Other", "Other"},
        {"missing lower-case code comes back as passed", "en", "zz", "", "zz"},
        {"empty code", "en", "", "", ""},
        {"empty code with fallback", "ja", "", "Other", "Other"},
        {"three letters", "en", "usa", "", "usa"},
        {"surrounding space is not trimmed", "en", " us", "", " us"},
        {"unknown language reads zh_CN", "de", "de", "", "德国"},
        {"non-ASCII code", "en", "ü", "", "ü"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(countryDisplayNameIn(c.language, u8(c.code), u8(c.fallback)), u8(c.expected)) << c.name;
}
