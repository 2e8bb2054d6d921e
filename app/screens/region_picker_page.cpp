/*
 * Lets the user put together a list of countries and hands it back through the navigator on Save.
 * The model holds the selection, the ticks and the picked values; a handler changes the model
 * first and then calls rebuild(), which replaces the whole body with widgets made from the model's
 * new state. The two form fields open searchable bottom sheets that read a copy of the model and
 * finish with a code, and the coroutine waiting on the sheet writes that code into the page's own
 * model. Only the width-dependent form layout changes without a rebuild.
 */
#include "app/screens/region_picker_page.h"

#include "app/core/text_table.h"
#include "app/platform/detached.h"
#include "app/screens/elided_label.h"
#include "app/ui/live_text.h"
#include "app/screens/tinted_card.h"
#include "app/ui/fit_label.h"
#include "app/ui/kit_style.h"
#include "app/ui/label_factory.h"
#include "app/ui/text_fit.h"
#include "app/ui/picker_field.h"
#include "app/ui/light_page_frame.h"
#include "app/ui/title_bar.h"
#include "app/ui/action_tile.h"
#include "app/ui/bottom_sheet.h"
#include "app/ui/button_factory.h"
#include "app/ui/icon_font.h"
#include "app/ui/mounted_guard.h"
#include "app/ui/navigator.h"
#include "app/ui/overlay_host.h"
#include "app/ui/snack_bar.h"
#include "app/ui/theme.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QGraphicsOpacityEffect>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace velto {

namespace {

// The sheets' heights as shares of the window: where they open, and the
// range their handle drags them in. They keep that height while the entries
// change at every keystroke.
struct SheetHeights {
    // Each set keeps minimum < initial < maximum, so a sheet opens inside the range its handle can
    // reach.
    double initial;
    double minimum;
    double maximum;
};
// On a window 800 px high this opens at 576 px and drags between 360 and 736 px.
constexpr SheetHeights kCountrySheetHeights{0.72, 0.45, 0.92};
constexpr SheetHeights kRegionSheetHeights{0.68, 0.42, 0.90};
// The country sheet's flag, large at the leading edge.
constexpr int kLargeFlagPx = 30;

// "Added": a green pill at the trailing edge of a country already chosen.
class AddedBadge : public QLabel {
public:
    // The fixed size policy keeps the pill at the size of its text plus margins; otherwise a row
    // with room to spare could stretch it.
    AddedBadge(const QString &text, QWidget *parent) : QLabel(text, parent)
    {
        setObjectName(QStringLiteral("addedBadge"));
        QFont f = Theme::font(TextRole::Secondary);
        f.setWeight(QFont::DemiBold);
        setFont(f);
        QPalette pal = palette();
        // QLabel draws its text with WindowText, so the palette is enough to colour it. The
        // dark-surface green is used because the sheet's tiles are dark.
        pal.setColor(QPalette::WindowText, Theme::colour(ThemeColour::Green, Surface::Dark));
        setPalette(pal);
        // The margins count in the label's size hint, which makes room for the round ends beside
        // the text.
        setContentsMargins(Theme::kPadSmall + 2, 3, Theme::kPadSmall + 2, 3);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // The same green as the text at 18% opacity, so the tile shows through.
    QColor fill() const { return Theme::withAlpha(Theme::colour(ThemeColour::Green, Surface::Dark), 0.18); }

protected:
    // The pill is painted first and the text over it. The painter has to end before
    // QLabel::paintEvent opens its own, as a widget takes one active painter at a time.
    void paintEvent(QPaintEvent *event) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor green = Theme::colour(ThemeColour::Green, Surface::Dark);
        p.setPen(QPen(Theme::withAlpha(green, 0.6), 1));
        p.setBrush(fill());
        // Half a pixel inwards on each side, so the 1 px outline lies fully inside the widget. A
        // badge 24 px high gives a box of 23 px and a radius of 11.5, which makes the ends half
        // circles.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        p.end();
        QLabel::paintEvent(event);
    }
};

// A country of the sheet: its flag large where a tile's icon would be.
class CountryTile : public ActionTile {
public:
    // Builds the flag label and swaps it for the widget in the first place of the tile's row.
    // replaceWidget() hands back the old layout item, which has to be deleted here; the replaced
    // widget itself is not deleted by that.
    CountryTile(const QString &flag, QWidget *parent) : ActionTile(parent)
    {
        setIconName(QString());
        m_flag = new QLabel(flag, this);
        m_flag->setObjectName(QStringLiteral("countryFlag"));
        QFont f = font();
        f.setPixelSize(kLargeFlagPx);
        m_flag->setFont(f);
        m_flag->setAlignment(Qt::AlignCenter);
        // As tall as the emoji face draws it, so it is never cut.
        const int box = std::max(QFontMetrics(f).height(), kLargeFlagPx + 8);
        m_flag->setFixedWidth(box);
        m_flag->setMinimumHeight(box);
        // In the icon's place, so the trailing widgets stay at the end.
        if (QLayout *row = layout(); row && row->count() > 0 && row->itemAt(0)->widget())
            delete row->replaceWidget(row->itemAt(0)->widget(), m_flag);
    }
    QLabel *flag() const { return m_flag; }
    // The base class measures the texts, so it gets only the width left beside the flag: of 360
    // px, a flag of 38 and a spacing of 12 leave 310. The result is never lower than the flag with
    // the row's margins, which matters for a tile with a single short line.
    int heightForWidth(int width) const override
    {
        const int spacing = layout() ? layout()->spacing() : 0;
        const QMargins m = layout() ? layout()->contentsMargins() : QMargins();
        return std::max(ActionTile::heightForWidth(width - m_flag->width() - spacing),
                        m_flag->sizeHint().height() + m.top() + m.bottom());
    }

private:
    QLabel *m_flag = nullptr;
};

// Callers see a plain QPushButton, as they need just its click signal, its text and its accessible
// name.
QPushButton *fieldButton(const char *name, const QString &text, bool placeholder, QWidget *parent)
{
    auto *field = new PickerField(parent);
    field->setObjectName(QString::fromLatin1(name));
    // The placeholder is the text itself when nothing is picked.
    field->setValue(placeholder ? QString() : text, text);
    return field;
}

// Moves the field into a block with its label above it, so that placeForm() can place the two as
// one widget.
QWidget *labelledField(const QString &label, QPushButton *field, QWidget *parent)
{
    auto *block = new QWidget(parent);
    auto *column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(LabelFactory::text(label, TextRole::Secondary, Theme::secondaryText(), block));
    field->setParent(block);
    // Joins label and value, since the value alone would not tell a screen reader which field it
    // is. The text is read once, which is enough because a new value comes with a rebuild and so
    // with a new field.
    field->setAccessibleName(label + QStringLiteral(": ") + field->text());
    column->addWidget(field);
    return block;
}

// A search hint the field has no room for at its width (the smallest
// window) shows whole under the field instead of cut inside it.
class SearchHint : public QObject {
public:
    // Parented to the line edit, so the filter lives exactly as long as the field it watches.
    SearchHint(QLineEdit *search, FitLabel *caption) : QObject(search), m_search(search), m_caption(caption)
    {
        search->installEventFilter(this);
    }
    // The accessible name gets the whole hint at any width, even while the placeholder is empty.
    void set(const QString &hint)
    {
        m_hint = hint;
        m_search->setAccessibleName(hint);
        m_caption->setText(hint);
        fit();
    }

protected:
    // Watches without consuming: the event goes on to the line edit, which still lays itself out.
    // During a Resize event width() already gives the new width.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_search && (event->type() == QEvent::Resize || event->type() == QEvent::FontChange))
            fit();
        return QObject::eventFilter(watched, event);
    }

private:
    void fit()
    {
        // The line edit's text room: its width less the kit's padding and
        // the two pixels Qt keeps at each side.
        constexpr int kLineEditSidePx = 2;
        // With a padding of 12, a field 300 px wide leaves 300 - 2 * (12 + 2) = 272 px for the
        // hint.
        const int room = m_search->width() - 2 * (KitStyle::kFieldPadX + kLineEditSidePx);
        // A field without a width counts as fitting, so the caption stays hidden until there is
        // something to measure.
        const bool fits = m_search->width() <= 0 || TextFit::fits(m_hint, m_search->font(), room);
        // The hint shows in one place at a time: as the placeholder or as the caption below.
        m_search->setPlaceholderText(fits ? m_hint : QString());
        m_caption->setVisible(!fits);
    }

    QLineEdit *m_search;
    FitLabel *m_caption;
    // The full hint, kept here because the placeholder cannot give it back once it has been
    // emptied.
    QString m_hint;
};

// The searchable sheet: a search field over an entry list that `fill`
// rebuilds at every keystroke and at a language change.
BottomSheet *searchSheet(RegionPickerPage *page, const char *name, const char *hintKey, SheetHeights heights,
                         const std::function<void(BottomSheet *, QVBoxLayout *, const QString &)> &fill)
{
    // The sheet is put together first, then wired, then opened. The caller gets it open and waits
    // on its result; `fill` decides which entries there are and what a click on one finishes with.
    auto *sheet = new BottomSheet(page);
    sheet->setObjectName(QString::fromLatin1(name));
    sheet->setHeightShares(heights.initial, heights.minimum, heights.maximum);
    auto *search = new QLineEdit;
    search->setObjectName(QStringLiteral("sheetSearch"));
    auto *searchRow = new QWidget;
    auto *searchLayout = new QHBoxLayout(searchRow);
    searchLayout->setContentsMargins(0, 0, 0, 0);
    searchLayout->setSpacing(Theme::kPadSmall);
    auto *searchIcon = new QLabel(searchRow);
    searchIcon->setPixmap(iconPixmap(QStringLiteral("search"), Theme::kIconPx, Theme::homeSecondaryText(),
                                     page->devicePixelRatioF()));
    searchLayout->addWidget(searchIcon);
    searchLayout->addWidget(search, 1);
    auto *searchBlock = new QWidget;
    auto *searchColumn = new QVBoxLayout(searchBlock);
    searchColumn->setContentsMargins(0, 0, 0, 0);
    searchColumn->setSpacing(4);
    searchColumn->addWidget(searchRow);
    FitLabel *caption = LabelFactory::paragraph(QString(), TextRole::Secondary, Theme::homeSecondaryText(), searchBlock);
    caption->setObjectName(QStringLiteral("sheetSearchHint"));
    caption->hide();
    searchColumn->addWidget(caption);
    auto *hint = new SearchHint(search, caption);
    sheet->setContent(searchBlock);
    auto *list = new QWidget;
    list->setObjectName(QStringLiteral("sheetEntries"));
    auto *column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    sheet->setContent(list);
    // Empties the column and fills it for the given text. Old entries are hidden and detached at
    // once, so they neither show nor turn up in lookups beside the new ones, while their deletion
    // waits for the event loop. The captures are by value because the lambda outlives this
    // function.
    auto refill = [sheet, column, fill](const QString &text) {
        while (QLayoutItem *item = column->takeAt(0)) {
            if (QWidget *w = item->widget()) {
                w->hide();
                w->setParent(nullptr);
                w->deleteLater();
            }
            // Taking an item out of a layout passes it to the caller. The stretch from the last
            // fill has no widget, so only the item goes.
            delete item;
        }
        fill(sheet, column, text);
        // Keeps a short list at the top. It was removed with the entries, so each fill has to add
        // it again.
        column->addStretch(1);
    };
    // With the sheet as context, the connection ends when the sheet is destroyed.
    QObject::connect(search, &QLineEdit::textChanged, sheet, refill);
    // This callback is what gives the hint its text and the list its entries before anything is
    // typed. On a language change it filters by the text already in the field, so a search in
    // progress is kept.
    followLanguage(sheet, [search, hint, hintKey, refill] {
        hint->set(velto::tr(hintKey));
        refill(search->text());
    });
    sheet->open();
    search->setFocus();
    return sheet;
}

// Stands in for the entries when a search finds nothing. It is created anew at each fill, so it
// needs no language handling of its own.
QLabel *noMatch(QWidget *parent)
{
    auto *label = LabelFactory::text(velto::tr("rp_no_match"), TextRole::Body, Theme::homeSecondaryText(), parent);
    label->setObjectName(QStringLiteral("noMatch"));
    label->setAlignment(Qt::AlignCenter);
    label->setMinimumHeight(Theme::kRowHeightTwoLines * 2);
    return label;
}

} // namespace

// The title bar, the Save button and the column are made once and outlive every rebuild. rebuild()
// comes last because it uses all three; on this first call there is no old body to remove.
RegionPickerPage::RegionPickerPage(RegionCatalogue catalogue, QStringList initialRegions, int maxRegions,
                                   QWidget *parent)
    : QWidget(parent)
    , m_model(std::move(catalogue), std::move(initialRegions))
    , m_maxRegions(maxRegions)
{
    setObjectName(QStringLiteral("regionPickerPage"));
    const LightPageFrame frame = LightPageFrame::build(this);
    m_layout = frame.column;
    m_header = frame.titleBar;
    m_save = ButtonFactory::text(velto::tr("save"), Surface::Light, this);
    m_save->setObjectName(QStringLiteral("saveRegions"));
    // Save is the point where the selection leaves the page; until then additions and removals
    // live in the page's model alone. Outside a navigator the click does nothing.
    connect(m_save, &QPushButton::clicked, this, [this] {
        if (auto *nav = Navigator::of(this))
            nav->close(this, QVariant(m_model.selection()));
    });
    m_header->addAction(m_save);
    rebuild();
}

// To be called after a change to the model that the page shows. It replaces every widget of the
// body, so a pointer to one must not be kept across the call.
void RegionPickerPage::rebuild()
{
    m_header->setTitle(velto::tr("region_select_title"));
    m_header->retranslate();
    m_save->setText(velto::tr("save"));
    m_save->setAccessibleName(velto::tr("save"));
    if (m_body) {
        m_layout->removeWidget(m_body);
        m_body->hide();
        // Detached at once, so lookups find only the new entries; deleted
        // later, as the tap that led here may come from inside it.
        m_body->setParent(nullptr);
        m_body->deleteLater();
    }
    // The old grid goes with the old body. An empty catalogue makes no new one, and a null here is
    // what tells placeForm() to do nothing on a later resize.
    m_form = nullptr;
    m_body = buildBody();
    m_layout->addWidget(m_body, 1);
}

// Builds the body from the model's present state and sets the form members that placeForm() works
// on. With an empty catalogue it returns just a message, and those members are not set.
QWidget *RegionPickerPage::buildBody()
{
    if (m_model.catalogue().empty()) {
        auto *text = LabelFactory::text(velto::tr("no_regions"), TextRole::Body, Theme::secondaryText(), this);
        text->setObjectName(QStringLiteral("noRegions"));
        text->setAlignment(Qt::AlignCenter);
        text->setWordWrap(true);
        return text;
    }
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("pickerBody"));
    // The content follows the viewport's width, so the table's text columns shrink with the window
    // instead of scrolling sideways.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(Theme::kPad, Theme::kPadSmall, Theme::kPad, Theme::kPad);
    column->setSpacing(Theme::kPadSmall + 4);

    // Add form.
    auto *regionField = fieldButton("regionField", m_model.regionFieldText(), false, content);
    // A click handler cannot wait for a sheet, so the coroutine is started on its own and goes on
    // when the sheet has a result.
    connect(regionField, &QPushButton::clicked, this, [this] { runDetached(pickRegionFilter(), "REGIONS"); });
    // Empty while no country is picked; the field then gets the placeholder text and is told that
    // it is one.
    const QString picked = m_model.pickedCountryText();
    auto *countryField = fieldButton("countryField", picked.isEmpty() ? velto::tr("rp_country_placeholder") : picked,
                                     picked.isEmpty(), content);
    connect(countryField, &QPushButton::clicked, this, [this] { runDetached(pickCountry(), "REGIONS"); });
    m_regionBlock = labelledField(velto::tr("rp_region_label"), regionField, content);
    m_countryBlock = labelledField(velto::tr("rp_country_label"), countryField, content);
    m_addButton = ButtonFactory::filled(velto::tr("rp_add_btn"), Surface::Light, content);
    m_addButton->setObjectName(QStringLiteral("addRegion"));
    ButtonFactory::setLeadingIcon(m_addButton, QStringLiteral("add"), Theme::surface());
    connect(m_addButton, &QPushButton::clicked, this, [this] { addPickedCountry(); });
    auto *form = new QWidget(content);
    m_form = new QGridLayout(form);
    m_form->setContentsMargins(0, 0, 0, 0);
    m_form->setHorizontalSpacing(Theme::kPadSmall);
    m_form->setVerticalSpacing(Theme::kPadSmall);
    // Has to be set before placeForm(), which reads it. If the page has not got its final size
    // yet, resizeEvent() corrects the choice.
    m_wide = width() >= kWideFormWidth;
    placeForm();
    column->addWidget(form);

    // Header row.
    auto *headerRow = new QHBoxLayout;
    // Three countries with a limit of ten give n = 3 and max = 10.
    auto *count = LabelFactory::text(velto::tr("enabled_regions_hdr", {{QStringLiteral("n"), QString::number(m_model.selection().size())},
                                                             {QStringLiteral("max"), QString::number(m_maxRegions)}}),
                            TextRole::Body, Theme::text(), content);
    count->setObjectName(QStringLiteral("enabledHeader"));
    QFont bold = count->font();
    bold.setBold(true);
    count->setFont(bold);
    headerRow->addWidget(count, 1);
    // The bulk button exists only while something is ticked and carries the number, such as "(2)"
    // after its label. That is one reason why a tick rebuilds the body.
    if (!m_model.tickedCodes().isEmpty()) {
        auto *bulk = ButtonFactory::text(velto::tr("rp_delete_btn") + QStringLiteral(" (")
                                             + QString::number(m_model.tickedCodes().size()) + QLatin1Char(')'),
                                         Surface::Light, content, Theme::colour(ThemeColour::Red));
        bulk->setObjectName(QStringLiteral("deleteChecked"));
        connect(bulk, &QPushButton::clicked, this, [this] { deleteCheckedRegions(); });
        headerRow->addWidget(bulk);
    }
    column->addLayout(headerRow);

    // Table.
    auto *table = new TintedCard(content);
    table->setObjectName(QStringLiteral("regionTable"));
    table->setContentsMargins(0, 0, 0, 0);
    auto *grid = new QGridLayout(table);
    grid->setContentsMargins(Theme::kPadSmall, Theme::kPadSmall, Theme::kPadSmall, Theme::kPadSmall);
    grid->setHorizontalSpacing(Theme::kPadSmall);
    // The columns are tick, region, country, nodes and delete. Only the two text columns stretch,
    // 3 to 4, so 350 px between them become about 150 and 200.
    grid->setColumnStretch(1, 3);
    grid->setColumnStretch(2, 4);
    auto *selectAll = new QCheckBox(table);
    selectAll->setObjectName(QStringLiteral("selectAll"));
    // The box has no text of its own, so it borrows the header's for screen readers.
    selectAll->setAccessibleName(count->text());
    selectAll->setChecked(m_model.allTicked());
    selectAll->setEnabled(!m_model.selection().isEmpty());
    // Connected after setChecked(): a toggled signal during the build would call rebuild() from
    // inside buildBody(), and again from each new body. The ticks of the rows below keep the same
    // order.
    connect(selectAll, &QCheckBox::toggled, this, [this](bool on) {
        m_model.setAllTicked(on);
        rebuild();
    });
    grid->addWidget(selectAll, 0, 0);
    const char *titles[] = {"rp_col_region", "rp_col_country", "rp_col_nodes"};
    // Titles start in column 1; the tick and delete columns have none.
    for (int i = 0; i < 3; ++i) {
        auto *t = LabelFactory::text(velto::tr(titles[i]), TextRole::Secondary, Theme::secondaryText(), table);
        grid->addWidget(t, 0, i + 1);
    }
    int gridRow = 1;
    const auto rows = m_model.rows();
    // The message spans all five columns, and the loop below then has nothing to add.
    if (rows.isEmpty()) {
        auto *empty = LabelFactory::text(velto::tr("rp_empty_tunnels"), TextRole::Body, Theme::secondaryText(), table);
        empty->setObjectName(QStringLiteral("emptyTunnels"));
        empty->setAlignment(Qt::AlignCenter);
        empty->setWordWrap(true);
        empty->setMinimumHeight(Theme::kRowHeightTwoLines * 2);
        grid->addWidget(empty, gridRow, 0, 1, 5);
    }
    for (const auto &row : rows) {
        auto *divider = new QFrame(table);
        divider->setFixedHeight(1);
        divider->setAutoFillBackground(true);
        QPalette dividerPal = divider->palette();
        dividerPal.setColor(QPalette::Window, Theme::divider());
        divider->setPalette(dividerPal);
        // Each country takes two grid rows: the first has its divider in row 1 and its cells in
        // row 2, the second uses rows 3 and 4.
        grid->addWidget(divider, gridRow++, 0, 1, 5);
        // A copy for the handlers below, which run long after `rows` is gone.
        const QString code = row.code;
        auto *tick = new QCheckBox(table);
        tick->setObjectName(QStringLiteral("tick_") + code);
        tick->setAccessibleName(row.countryText);
        tick->setChecked(row.ticked);
        // A tick also affects "select all" and the bulk button, so the body is rebuilt and not
        // just this row.
        connect(tick, &QCheckBox::toggled, this, [this, code](bool on) {
            m_model.setTicked(code, on);
            rebuild();
        });
        grid->addWidget(tick, gridRow, 0);
        // One line each, cut with an ellipsis.
        auto *region = new ElidedLabel(row.regionText, table);
        region->setObjectName(QStringLiteral("regionCell_") + code);
        region->setFont(Theme::font(TextRole::Body));
        // With the Ignored policy a long name does not widen the table; the label takes its
        // column's share and elides to it.
        region->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        grid->addWidget(region, gridRow, 1);
        auto *country = new ElidedLabel(row.flag + QLatin1Char(' ') + row.countryText, table);
        country->setObjectName(QStringLiteral("countryCell_") + code);
        country->setFont(Theme::font(TextRole::Body));
        country->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        grid->addWidget(country, gridRow, 2);
        // Green from one node up, the quiet secondary colour for none.
        const QColor nodeColour = row.nodes >= 1 ? Theme::colour(ThemeColour::Green) : Theme::secondaryText();
        auto *nodes = LabelFactory::text(QStringLiteral("● ") + QString::number(row.nodes), TextRole::Body, nodeColour, table);
        nodes->setObjectName(QStringLiteral("nodes_") + code);
        grid->addWidget(nodes, gridRow, 3);
        auto *remove = ButtonFactory::icon(QStringLiteral("delete"), velto::tr("rp_delete_btn"), Surface::Light, table,
                                           Theme::colour(ThemeColour::Red));
        remove->setObjectName(QStringLiteral("delete_") + code);
        // The country is added because the delete buttons of all rows would otherwise read the
        // same.
        remove->setAccessibleName(velto::tr("rp_delete_btn") + QLatin1Char(' ') + row.countryText);
        connect(remove, &QToolButton::clicked, this, [this, code] {
            m_model.removeRegion(code);
            rebuild();
        });
        grid->addWidget(remove, gridRow, 4);
        ++gridRow;
    }
    column->addWidget(table);
    column->addStretch(1);
    // The scroll area takes ownership of the content. It is handed over once its layout is in
    // place.
    scroll->setWidget(content);
    return scroll;
}

// Arranges the existing three widgets for m_wide, so a resize keeps the fields as they are. They
// are taken out first, or the grid would hold two items for one widget; for widgets not yet in the
// grid that does nothing.
void RegionPickerPage::placeForm()
{
    if (!m_form)
        return;
    m_form->removeWidget(m_regionBlock);
    m_form->removeWidget(m_countryBlock);
    m_form->removeWidget(m_addButton);
    if (m_wide) {
        m_form->addWidget(m_regionBlock, 0, 0);
        m_form->addWidget(m_countryBlock, 0, 1);
        // Bottom alignment puts the button level with the fields and not with the labels above
        // them.
        m_form->addWidget(m_addButton, 0, 2, Qt::AlignBottom);
        m_form->setColumnStretch(0, 3);
        m_form->setColumnStretch(1, 4);
    } else {
        // The region takes the whole first row; the country and the button share the second.
        m_form->addWidget(m_regionBlock, 0, 0, 1, 2);
        m_form->addWidget(m_countryBlock, 1, 0);
        m_form->addWidget(m_addButton, 1, 1, Qt::AlignBottom);
        // Stretches stay with the grid when widgets leave it, so both are set in either layout.
        // Column 1 goes from 4 back to 0 here, which leaves the button at its own width.
        m_form->setColumnStretch(0, 1);
        m_form->setColumnStretch(1, 0);
    }
}

// Acts only when the width crosses the limit: 679 px is narrow, 680 px is wide, and resizing on
// either side of it moves nothing.
void RegionPickerPage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const bool wide = width() >= kWideFormWidth;
    if (wide != m_wide) {
        m_wide = wide;
        placeForm();
    }
}

// Only a country really added rebuilds the page. The other outcomes show a message and leave the
// body standing, so the user can go on from there.
void RegionPickerPage::addPickedCountry()
{
    using Add = RegionPickerModel::AddOutcome;
    switch (m_model.addPickedCountry()) {
    case Add::NothingPicked:
        showSnackBar(this, velto::tr("rp_pick_country_first"));
        return;
    case Add::AlreadyAdded:
        showSnackBar(this, velto::tr("rp_already_added"));
        return;
    case Add::LimitReached:
        // Here "n" is the limit, while in the table's header "n" is the number selected and "max"
        // the limit.
        showSnackBar(this, velto::tr("max_regions_tip", {{QStringLiteral("n"), QString::number(m_maxRegions)}}));
        return;
    case Add::Added:
        rebuild();
        return;
    }
}

// The button is there only with ticks, but the method is public, so it checks again and spares a
// rebuild that would change nothing.
void RegionPickerPage::deleteCheckedRegions()
{
    if (m_model.tickedCodes().isEmpty())
        return;
    m_model.deleteCheckedRegions();
    rebuild();
}

// The fill function keeps its own copy of the model, as it runs at every keystroke for as long as
// the sheet lives. It therefore shows the state from the moment of opening.
BottomSheet *RegionPickerPage::openRegionSheet(RegionPickerPage *page)
{
    const RegionPickerModel model = page->m_model;
    auto fill = [model](BottomSheet *sheet, QVBoxLayout *column, const QString &text) {
        using Kind = RegionPickerModel::RegionSheetEntry::Kind;
        const auto entries = model.regionSheetEntries(text);
        if (entries.isEmpty()) {
            column->addWidget(noMatch(sheet));
            return;
        }
        for (const auto &entry : entries) {
            // A continent is a heading with a line below it. It has no click handler, so it can't
            // be a result.
            if (entry.kind == Kind::ContinentTitle) {
                auto *title = LabelFactory::text(entry.title, TextRole::Secondary, Theme::homeSecondaryText(), sheet);
                title->setObjectName(QStringLiteral("continent_") + entry.code);
                column->addWidget(title);
                auto *line = new QFrame(sheet);
                line->setFixedHeight(1);
                line->setAutoFillBackground(true);
                QPalette linePal = line->palette();
                linePal.setColor(QPalette::Window, Theme::homeOutline());
                line->setPalette(linePal);
                column->addWidget(line);
                continue;
            }
            auto *tile = new ActionTile(sheet);
            const bool all = entry.kind == Kind::AllRegions;
            tile->setObjectName(all ? QStringLiteral("allRegions") : QStringLiteral("subRegion_") + entry.code);
            tile->setIconName(QString());
            tile->setSurface(Surface::Dark);
            tile->setColour(Theme::colour(ThemeColour::Blue, Surface::Dark));
            tile->setTitle(entry.title);
            tile->setShowsSelectionMark(entry.selected);
            tile->setSelected(entry.selected);
            // The entry for all regions has no number; a sub-region shows its country count at the
            // end.
            if (!all) {
                auto *count = LabelFactory::text(QString::number(entry.countryCount), TextRole::Secondary,
                                        Theme::homeSecondaryText(), tile);
                tile->setTrailingWidget(count);
            }
            // The "all" entry returns the model's constant and not its own code.
            // pickRegionFilter() passes either one on to applyRegionFilter().
            const QString result = all ? RegionPickerModel::kAllRegions : entry.code;
            QObject::connect(tile, &ActionTile::clicked, sheet, [sheet, result] { sheet->finish(QVariant(result)); });
            column->addWidget(tile);
        }
    };
    return searchSheet(page, "regionSheet", "rp_search_region_hint", kRegionSheetHeights, fill);
}

// Works on a copy of the model like the region sheet, so the badges show which countries were
// selected when it opened.
BottomSheet *RegionPickerPage::openCountrySheet(RegionPickerPage *page)
{
    const RegionPickerModel model = page->m_model;
    auto fill = [model](BottomSheet *sheet, QVBoxLayout *column, const QString &text) {
        const auto refs = model.filterCountries(text);
        if (refs.isEmpty()) {
            column->addWidget(noMatch(sheet));
            return;
        }
        for (const auto &ref : refs) {
            const CountryEntry &c = ref.country;
            const bool added = model.selection().contains(c.countryCode);
            auto *tile = new CountryTile(c.flagEmoji, sheet);
            tile->setObjectName(QStringLiteral("country_") + c.countryCode);
            tile->setSurface(Surface::Dark);
            tile->setColour(Theme::colour(ThemeColour::Blue, Surface::Dark));
            tile->setTitle(countryDisplayName(c.countryCode, c.countryName));
            tile->setDescription(RegionPickerModel::countrySubtitle(ref));
            tile->setProperty("added", added);
            if (added) {
                // Already chosen: dimmed, with the green badge.
                tile->setDimmed(true);
                // An emoji is drawn in its own colours and takes no notice of the palette, so the
                // flag needs an opacity effect to look dimmed. The label owns the effect once it
                // is set.
                auto *dim = new QGraphicsOpacityEffect(tile->flag());
                dim->setOpacity(Theme::kDimmedOpacity);
                tile->flag()->setGraphicsEffect(dim);
                tile->setTrailingWidget(new AddedBadge(velto::tr("rp_added_badge"), tile));
            } else {
                auto *plus = new QLabel(tile);
                plus->setObjectName(QStringLiteral("addIcon"));
                plus->setPixmap(iconPixmap(QStringLiteral("add_circle_outline"), Theme::kIconPx,
                                           Theme::colour(ThemeColour::Blue, Surface::Dark), tile->devicePixelRatioF()));
                tile->setTrailingWidget(plus);
            }
            // Copied because `c` refers into `refs`, which ends with this fill. The click is
            // connected for added countries too; addPickedCountry() has a message for that case.
            const QString code = c.countryCode;
            QObject::connect(tile, &ActionTile::clicked, sheet, [sheet, code] { sheet->finish(QVariant(code)); });
            column->addWidget(tile);
        }
    };
    return searchSheet(page, "countrySheet", "rp_search_hint", kCountrySheetHeights, fill);
}

// The page can be destroyed while the sheet is open. The guarded pointer lives in the coroutine,
// so after the co_await the page is reached through `self` and not through `this`.
QCoro::Task<> RegionPickerPage::pickRegionFilter()
{
    QPointer<RegionPickerPage> self(this);
    BottomSheet *sheet = openRegionSheet(this);
    const std::optional<QVariant> result = co_await sheet->result();
    // No result means the sheet was closed without a choice. The pointer is tested before it is
    // used to ask whether the page is still mounted.
    if (!result || !self || !MountedGuard(self.data()).isMounted())
        co_return;
    self->m_model.applyRegionFilter(result->toString());
    self->rebuild();
}

// Follows the same pattern as pickRegionFilter(). The result only fills the country field; the
// selection grows when Add is pressed.
QCoro::Task<> RegionPickerPage::pickCountry()
{
    QPointer<RegionPickerPage> self(this);
    BottomSheet *sheet = openCountrySheet(this);
    const std::optional<QVariant> result = co_await sheet->result();
    if (!result || !self || !MountedGuard(self.data()).isMounted())
        co_return;
    self->m_model.pickCountry(result->toString());
    self->rebuild();
}

} // namespace velto
