#include "app/home/home_page.h"

#include "app/connection/connect_flow.h"
#include "app/connection/home_state.h"
#include "app/core/text_table.h"
#include "app/home/connect_button.h"
#include "app/home/home_routes.h"
#include "app/home/mode_sheet.h"
#include "app/home/routing_details_sheet.h"
#include "app/home/update_dialog.h"
#include "app/home/vip_depleted_dialog.h"
#include "app/platform/detached.h"
#include "app/ui/button_factory.h"
#include "app/ui/chip.h"
#include "app/ui/fit_label.h"
#include "app/ui/icon_font.h"
#include "app/ui/inline_spinner.h"
#include "app/ui/mounted_guard.h"
#include "app/ui/snack_bar.h"
#include "app/ui/text_fit.h"
#include "app/ui/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace velto {

namespace {

// Wrapped between words only: a number stays with its word ("0 quota") and
// a CJK word is never cut in two.
QLabel *makeLabel(QWidget *parent, TextRole role, const QColor &colour, const char *objectName)
{
    auto *label = new FitLabel(parent);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setFont(Theme::font(role));
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, colour);
    label->setPalette(pal);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

QString chipIcon(ModeChipRow row)
{
    switch (row) {
    case ModeChipRow::Custom:
        return QStringLiteral("feed");
    case ModeChipRow::Free:
        return QStringLiteral("public");
    case ModeChipRow::VipResidential:
        return QStringLiteral("workspace_premium");
    case ModeChipRow::VipShared:
        break;
    }
    return QStringLiteral("bolt");
}

void keepRoomWhenHidden(QWidget *widget)
{
    QSizePolicy policy = widget->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    widget->setSizePolicy(policy);
}

ThemeColour chipColour(ModeChipRow row)
{
    switch (row) {
    case ModeChipRow::Custom:
        return ThemeColour::Blue;
    case ModeChipRow::Free:
        return ThemeColour::Green;
    case ModeChipRow::VipResidential:
    case ModeChipRow::VipShared:
        break;
    }
    return ThemeColour::Amber;
}

} // namespace

HomePage::HomePage(HomeState &state, QWidget *parent)
    : QWidget(parent), m_state(state), m_stateAlive(state.stateGuard()), m_actions(state)
{
    setObjectName(QStringLiteral("homePage"));
    Theme::applyDarkSurface(this);
    buildUi();
    m_state.setMountedGuard(MountedGuard(this).check());
    m_state.setScreenHooks(this);
    connect(&m_state, &HomeState::changed, this, &HomePage::rebuild);
    rebuild();
    // The custom-pool summary is the screen's own figure: read it once shown.
    m_state.startOwned(m_actions.refreshCustomPoolSummary(), "CUSTOM_POOL");
}

HomePage::~HomePage()
{
    // The page's own work (sheets, dialogs, the update prompt) ends first.
    m_tasks.close();
    // The state normally outlives the screen, but not when the root of the
    // interface goes first.
    if (m_stateAlive.isCurrent())
        m_state.detachScreen(this);
}

void HomePage::buildUi()
{
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // ---- title bar ----
    auto *bar = new QWidget(this);
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(Theme::kPad + Theme::kPadSmall / 2, Theme::kPadSmall, Theme::kPadSmall, 0);
    barLayout->setSpacing(Theme::kPadSmall / 2);
    m_title = makeLabel(bar, TextRole::Title, Theme::homeText(), "homeTitle");
    m_title->setText(QStringLiteral("Velto"));
    m_title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    static_cast<FitLabel *>(m_title)->setMode(FitLabel::Mode::Elide);
    m_refresh = ButtonFactory::icon(QStringLiteral("refresh"), velto::tr("refresh_regions_tip"), Surface::Dark, bar);
    m_refresh->setObjectName(QString::fromLatin1(kRefreshButton));
    m_refreshSpinner = new InlineSpinner(m_refresh, InlineSpinner::Replace::Icon);
    m_settings = ButtonFactory::icon(QStringLiteral("settings"), velto::tr("settings"), Surface::Dark, bar);
    m_settings->setObjectName(QString::fromLatin1(kSettingsButton));
    barLayout->addWidget(m_title, 1);
    barLayout->addWidget(m_refresh);
    barLayout->addWidget(m_settings);
    root->addWidget(bar);

    // ---- the middle, scrolling when the window is short ----
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *body = new QWidget(scroll);
    Theme::applyDarkSurface(body);
    scroll->setWidget(body);
    Theme::applyDarkSurface(scroll->viewport());
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(Theme::kPad, Theme::kPadSmall, Theme::kPad, Theme::kPadSmall);
    // Gaps set one by one: the button's own margin (its ring and glow)
    // already keeps the chip and the status line at a distance.
    column->setSpacing(0);

    // The chip's row keeps the room of its tallest text, so the button
    // below stays in place when the chip's text takes another number of
    // lines in another state.
    m_modeChipArea = new QWidget(body);
    m_modeChip = new Chip(m_modeChipArea);
    m_modeChip->setObjectName(QString::fromLatin1(kModeChip));
    m_modeChip->setSurface(Surface::Dark);
    m_modeChip->setShowsArrow(true);
    auto *chipRow = new QHBoxLayout(m_modeChipArea);
    chipRow->setContentsMargins(0, 0, 0, 0);
    chipRow->addStretch(1);
    chipRow->addWidget(m_modeChip, 100, Qt::AlignVCenter);
    chipRow->addStretch(1);
    column->addWidget(m_modeChipArea);
    column->addSpacing(Theme::kPadSmall);

    column->addStretch(1);
    m_connect = new ConnectButton(body);
    m_connect->setObjectName(QString::fromLatin1(kConnectButton));
    column->addWidget(m_connect, 0, Qt::AlignHCenter);

    // The button stays where it is in every state: the status line keeps
    // room for two lines, and the connected figures keep theirs while hidden.
    m_status = makeLabel(body, TextRole::Body, Theme::homeSecondaryText(), kStatusLine);
    m_status->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    static_cast<FitLabel *>(m_status)->setMaxLines(kStatusLines);
    m_status->installEventFilter(this);
    column->addWidget(m_status);
    column->addSpacing(Theme::kPadSmall);

    // ---- connected section ----
    // In a stack with an empty page: the stack keeps the section's height
    // in every state, so nothing above it moves when it shows.
    m_sectionStack = new QStackedWidget(body);
    m_sectionStack->setObjectName(QStringLiteral("homeSectionArea"));
    m_sectionStack->addWidget(new QWidget(m_sectionStack));
    m_connectedSection = new QWidget(m_sectionStack);
    m_connectedSection->setObjectName(QString::fromLatin1(kConnectedSection));
    auto *section = new QVBoxLayout(m_connectedSection);
    section->setContentsMargins(0, 0, 0, 0);
    section->setSpacing(Theme::kPadSmall);
    // Fitted to two lines below (fitActiveExit), so a plain label.
    m_activeExit = new QLabel(m_connectedSection);
    m_activeExit->setObjectName(QString::fromLatin1(kActiveExit));
    m_activeExit->setFont(Theme::font(TextRole::Body));
    QPalette exitPalette = m_activeExit->palette();
    exitPalette.setColor(QPalette::WindowText, Theme::homeText());
    m_activeExit->setPalette(exitPalette);
    m_activeExit->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    m_activeExit->setTextInteractionFlags(Qt::NoTextInteraction);
    // Cut to two lines at whatever width the layout gives it.
    m_activeExit->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_activeExit->installEventFilter(this);
    keepRoomWhenHidden(m_activeExit);
    section->addWidget(m_activeExit);

    m_trafficBox = new QWidget(m_connectedSection);
    m_trafficBox->setObjectName(QStringLiteral("homeTrafficBox"));
    m_trafficBox->setAttribute(Qt::WA_StyledBackground);
    m_trafficBox->setStyleSheet(QStringLiteral("#homeTrafficBox { background: %1; border-radius: %2px; }")
                                    .arg(Theme::cssColour(Theme::homeCard()))
                                    .arg(Theme::kCornerRadius));
    auto *traffic = new QVBoxLayout(m_trafficBox);
    traffic->setContentsMargins(Theme::kPad, Theme::kPadSmall + Theme::kPadSmall / 2, Theme::kPad,
                                Theme::kPadSmall + Theme::kPadSmall / 2);
    traffic->setSpacing(Theme::kPadSmall / 2);
    m_trafficSpeed = makeLabel(m_trafficBox, TextRole::Body, Theme::homeText(), kTrafficSpeed);
    QFont speedFont = Theme::font(TextRole::Monospace);
    m_trafficSpeed->setFont(speedFont);
    m_trafficUsage = makeLabel(m_trafficBox, TextRole::Secondary, Theme::homeSecondaryText(), kTrafficUsage);
    static_cast<FitLabel *>(m_trafficSpeed)->setMaxLines(kSpeedLines);
    static_cast<FitLabel *>(m_trafficUsage)->setMaxLines(kUsageLines);
    m_trafficSpeed->installEventFilter(this);
    m_trafficUsage->installEventFilter(this);
    traffic->addWidget(m_trafficSpeed);
    traffic->addWidget(m_trafficUsage);
    section->addWidget(m_trafficBox);

    m_speedTest = ButtonFactory::outlined(velto::tr("speed_test_btn"), Surface::Dark, m_connectedSection,
                                          Theme::colour(ThemeColour::Blue, Surface::Dark));
    m_speedTest->setObjectName(QString::fromLatin1(kSpeedTestButton));
    ButtonFactory::setLeadingIcon(m_speedTest, QStringLiteral("speed"), Theme::colour(ThemeColour::Blue, Surface::Dark));
    m_speedSpinner = new InlineSpinner(m_speedTest, InlineSpinner::Replace::Icon,
                                       Theme::colour(ThemeColour::Blue, Surface::Dark));
    m_speedTest->installEventFilter(this);
    section->addWidget(m_speedTest, 0, Qt::AlignHCenter);
    m_sectionStack->addWidget(m_connectedSection);
    // Measured at its real sizes (style sheets applied) before it first shows.
    m_connectedSection->ensurePolished();
    reserveFixedRooms();
    m_sectionStack->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    column->addWidget(m_sectionStack);
    column->addStretch(1);
    root->addWidget(scroll, 1);

    // ---- routing summary ----
    auto *footer = new QWidget(this);
    auto *footerLayout = new QVBoxLayout(footer);
    footerLayout->setContentsMargins(Theme::kPad, Theme::kPadSmall, Theme::kPad, Theme::kPad);
    m_summary = ButtonFactory::outlined(QString(), Surface::Dark, footer);
    m_summary->setObjectName(QString::fromLatin1(kRoutingSummary));
    ButtonFactory::setLeadingIcon(m_summary, QStringLiteral("alt_route"), Theme::homeSecondaryText());
    m_summary->setMinimumHeight(Theme::kRowHeightOneLine);
    m_summary->setProperty(SnackBarQueue::kKeepClearProperty, true);
    footerLayout->addWidget(m_summary);
    root->addWidget(footer);

    // ---- actions ----
    // The region refresh and the press are the state's work; the speed test
    // is the connection's; the settings page, the sheet and the update
    // prompt are this page's.
    connect(m_refresh, &QToolButton::clicked, this, [this] { m_state.startOwned(m_state.refreshRegions(false), "REGIONS"); });
    connect(m_settings, &QToolButton::clicked, this, [this] { m_tasks.start(HomeRoutes::openSettings(*this), "SETTINGS"); });
    connect(m_modeChip, &Chip::clicked, this, [this] { m_tasks.start(ModeSheet::showExitModeSheet(*this), "MODE_SHEET"); });
    connect(m_connect, &ConnectButton::clicked, this,
            [this] { m_state.startOwned(m_state.connectFlow().toggleConnection(), "CONNECT"); });
    connect(m_speedTest, &QPushButton::clicked, this, [this] { m_state.startInRun(m_actions.runSpeedTest(), "SPEED"); });
    connect(m_summary, &QPushButton::clicked, this, [this] { RoutingDetailsSheet::openRoutingDetails(*this); });
}

void HomePage::rebuild()
{
    const HomeDisplayState display = HomeActions::displayState(m_state);

    ButtonFactory::setIconTooltip(m_refresh, velto::tr("refresh_regions_tip"));
    ButtonFactory::setIconTooltip(m_settings, velto::tr("settings"));
    m_refreshSpinner->setBusy(m_state.refreshingRegions);

    const ModeChipRow row = HomeActions::modeChipRow(m_state);
    m_modeChip->setText(HomeActions::modeChipText(m_state));
    m_modeChip->setAccessibleName(m_modeChip->text());
    m_modeChip->setIconName(chipIcon(row));
    m_modeChip->setColour(Theme::colour(chipColour(row), Surface::Dark));
    m_modeChip->updateGeometry();
    if (m_modeChipArea->height() != m_modeChip->tallestHeight() || m_modeChipArea->minimumHeight() != m_modeChip->tallestHeight())
        m_modeChipArea->setFixedHeight(m_modeChip->tallestHeight());

    m_connect->setDisplay(display, m_state.connectProgress, HomeActions::connectLabel(m_state));

    m_status->setText(m_state.statusText.text());
    syncStatusToolTip();

    const bool connected = display == HomeDisplayState::Connected;
    m_sectionStack->setCurrentIndex(connected ? 1 : 0);
    m_activeExitText = m_state.routeLabel.empty()
                           ? QString()
                           : velto::tr("active_route_label", {{"node", m_state.routeLabel.text()}});
    m_activeExit->setVisible(!m_activeExitText.isEmpty());
    m_activeExit->setAccessibleName(m_activeExitText);
    fitActiveExit();
    m_trafficSpeed->setText(HomeActions::trafficSpeedLine(m_state));
    m_trafficUsage->setText(HomeActions::trafficUsageLine(m_state));

    const QString speedLabel = HomeActions::speedTestButtonLabel(m_state);
    if (!m_state.speedTestRunning) {
        m_speedTest->setText(speedLabel);
        m_speedTest->setAccessibleName(speedLabel);
    } else {
        m_speedTest->setText(speedLabel);
    }
    m_speedTest->setEnabled(!m_state.speedTestRunning);
    showSpeedTestIcon();

    fitSectionArea();

    const QString summary = HomeActions::routingSummaryLabel(m_state);
    m_summary->setText(summary);
    m_summary->setAccessibleName(summary);
    m_summary->setToolTip(summary);
}

// One icon on the speed-test button: the gauge, or none where the result
// line brings its own lightning sign. While busy the spinner shows in place
// of the gauge; the label stays.
void HomePage::showSpeedTestIcon()
{
    const bool running = m_state.speedTestRunning;
    if (running && m_speedSpinner->isBusy())
        return;
    m_speedSpinner->setBusy(false);
    if (m_speedTest->text().startsWith(QStringLiteral("⚡"))) {
        m_speedTest->setIcon(QIcon());
        m_speedTest->setProperty("velto_icon", QString());
    } else {
        ButtonFactory::setLeadingIcon(m_speedTest, QStringLiteral("speed"), Theme::colour(ThemeColour::Blue, Surface::Dark));
    }
    m_speedSpinner->setBusy(running);
}

// Every text around the connect button has a room of fixed lines, measured
// from the face alone: what the texts say (a longer speed, a usage line in
// another language, a failure's message) never moves the button. Measured
// again when the language brings another face.
void HomePage::reserveFixedRooms()
{
    const auto fixLines = [](QLabel *label, int lines) {
        const int height = lines * QFontMetrics(label->font()).lineSpacing();
        if (label->minimumHeight() != height || label->maximumHeight() != height)
            label->setFixedHeight(height);
    };
    fixLines(m_status, kStatusLines);
    fixLines(m_activeExit, kActiveExitLines);
    fixLines(m_trafficSpeed, kSpeedLines);
    fixLines(m_trafficUsage, kUsageLines);
    // The button as tall as with its plain label: a result line brings a
    // lightning sign whose emoji face is taller than the button's own.
    QPushButton probe;
    probe.setStyleSheet(m_speedTest->styleSheet());
    probe.setFont(m_speedTest->font());
    probe.setIcon(IconFont::icon(QStringLiteral("speed"), m_speedTest->iconSize().height(), Theme::homeText()));
    probe.setIconSize(m_speedTest->iconSize());
    probe.setText(velto::tr("speed_test_btn"));
    probe.ensurePolished();
    const int buttonHeight = probe.sizeHint().height();
    if (m_speedTest->minimumHeight() != buttonHeight || m_speedTest->maximumHeight() != buttonHeight)
        m_speedTest->setFixedHeight(buttonHeight);
    fitSectionArea();
}

// The area under the status line is as tall as the connected figures,
// whether they show or not: added up from the fixed heights of its parts,
// never from a layout pass, which skips the section while it is hidden and
// would keep the sizes of the previous language's face.
void HomePage::fitSectionArea()
{
    const int gap = m_connectedSection->layout()->spacing();
    const QMargins box = m_trafficBox->layout()->contentsMargins();
    const int boxHeight = box.top() + m_trafficSpeed->maximumHeight() + m_trafficBox->layout()->spacing()
                          + m_trafficUsage->maximumHeight() + box.bottom();
    if (m_trafficBox->minimumHeight() != boxHeight || m_trafficBox->maximumHeight() != boxHeight)
        m_trafficBox->setFixedHeight(boxHeight);
    const int height = m_activeExit->maximumHeight() + gap + boxHeight + gap + m_speedTest->maximumHeight();
    if (m_sectionStack->minimumHeight() != height || m_sectionStack->maximumHeight() != height)
        m_sectionStack->setFixedHeight(height);
}

// The status line is cut to its two lines only when a failure's text is
// long; the whole text then stays readable on hover.
void HomePage::syncStatusToolTip()
{
    const QString tip = static_cast<FitLabel *>(m_status)->isElided() ? m_status->text() : QString();
    if (m_status->toolTip() != tip)
        m_status->setToolTip(tip);
}

void HomePage::fitActiveExit()
{
    // Its room (reserveFixedRooms) holds both lines whether it takes one or
    // two.
    if (m_activeExitText.isEmpty()) {
        m_activeExit->clear();
        return;
    }
    const int width = std::max(80, m_activeExit->width());
    m_activeExit->setText(TextFit::lines(m_activeExitText, m_activeExit->font(), width, kActiveExitLines)
                              .join(QLatin1Char('\n')));
}

void HomePage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Return connects from the start.
    if (!m_shownOnce) {
        m_shownOnce = true;
        m_connect->setFocus(Qt::OtherFocusReason);
    }
}

bool HomePage::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_activeExit && event->type() == QEvent::Resize)
        fitActiveExit();
    if (watched == m_status && event->type() == QEvent::Resize)
        syncStatusToolTip();
    if (event->type() == QEvent::FontChange
        && (watched == m_status || watched == m_activeExit || watched == m_trafficSpeed || watched == m_trafficUsage || watched == m_speedTest))
        reserveFixedRooms();
    return QWidget::eventFilter(watched, event);
}

void HomePage::showSnackBar(const QString &text, SnackKind kind)
{
    velto::showSnackBar(this, text, kind == SnackKind::Failure ? SnackStyle::Error : SnackStyle::Normal);
}

QCoro::Task<> HomePage::showVipDepletedDialog(bool residential)
{
    return VipDepletedDialog::showVipDepletedDialog(*this, residential);
}

void HomePage::runUpdateCheck()
{
    m_tasks.start(UpdateDialog::checkForUpdateAndPrompt(this, m_state.services().controlPlane, m_versionCheck),
                  "UPDATE");
}

} // namespace velto
