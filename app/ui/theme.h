#pragma once

#include <QColor>
#include <QFont>
#include <QSize>
#include <QString>
#include <QStringList>
#include <chrono>

class QAbstractScrollArea;
class QPalette;
class QWidget;

namespace velto {

// The colours the screens name, in the words the behaviour uses.
enum class ThemeColour {
    Green,    // connected, free pool, fast latency, paid
    Amber,    // connecting, VIP modes, medium latency, warnings
    Orange,   // slow latency
    Red,      // failures, expired, destructive actions
    Blue,     // custom pool, links, the accent
    GreyBlue, // idle connect button
    Grey,     // untested, secondary
};

// Where a colour is drawn: the light pages and dialogs, or the dark home
// screen and its sheets (several colours are lighter there to keep contrast).
enum class Surface { Light, Dark };

// The text roles of the type scale.
enum class TextRole {
    Title,        // 20 px semibold
    DialogTitle,  // 18 px semibold
    Body,         // 14 px
    Secondary,    // 12 px
    ConnectLabel, // 16 px semibold
    Monospace,    // body size, fixed pitch
};

// The one place that holds every colour, size and type value of the look;
// screens read from here and never write a value of their own. Sizes are
// logical pixels: Qt scales them with the device pixel ratio.
class Theme {
public:
    Theme() = delete;

    // ---- colours ------------------------------------------------------------
    static QColor colour(ThemeColour name, Surface surface = Surface::Light);
    // A tinted (selected) tile: the colour at 12 % opacity.
    static QColor tint(const QColor &colour);
    // A pressed control: its colour 8 % darker.
    static QColor pressed(const QColor &colour);
    // The same colour at another opacity (0..1).
    static QColor withAlpha(const QColor &colour, double opacity);

    // The dark home screen and sheets.
    static QColor homeBackground() { return QColor(0x0F, 0x17, 0x2A); }
    static QColor homeCard() { return QColor(0x1E, 0x29, 0x3B); }
    static QColor homeText() { return QColor(0xE2, 0xE8, 0xF0); }
    static QColor homeSecondaryText() { return QColor(0x94, 0xA3, 0xB8); }
    // A hairline on the dark surface (sheet edge, handle, outlines).
    static QColor homeOutline() { return QColor(0x33, 0x41, 0x55); }
    // The light pages and dialogs.
    static QColor pageBackground() { return QColor(0xF5, 0xF7, 0xFA); }
    static QColor surface() { return QColor(0xFF, 0xFF, 0xFF); }
    static QColor text() { return QColor(0x1F, 0x29, 0x37); }
    static QColor secondaryText() { return QColor(0x6B, 0x72, 0x80); }
    static QColor divider() { return QColor(0xE5, 0xE7, 0xEB); }
    // Snack bars.
    static QColor snackBackground() { return QColor(0x32, 0x32, 0x32); }
    static QColor snackText() { return QColor(0xFF, 0xFF, 0xFF); }
    // The scrim under sheets and dialogs: black at this opacity.
    static constexpr double kScrimOpacity = 0.40;
    static constexpr double kTintOpacity = 0.12;
    static constexpr double kDimmedOpacity = 0.55;
    static constexpr double kDisabledOpacity = 0.38;
    static constexpr double kPressedDarken = 0.08;

    // Text colours of a surface.
    static QColor textOn(Surface surface);
    // The text colour for a label drawn on a filled colour (a button, a
    // badge): the darker or the lighter of the palette's two inks, whichever
    // reads better on it. Both meet kMinimumContrast on every fill of the
    // palette.
    static QColor textOn(const QColor &fill);
    static QColor secondaryTextOn(Surface surface);
    static QColor backgroundOf(Surface surface);
    static QColor cardOf(Surface surface);

    // ---- type -----------------------------------------------------------------
    static constexpr int kTitlePx = 20;
    static constexpr int kDialogTitlePx = 18;
    static constexpr int kBodyPx = 14;
    static constexpr int kSecondaryPx = 12;
    static constexpr int kConnectLabelPx = 16;
    static QFont font(TextRole role);

    // The interface's type face for a language of the text table: the Noto
    // Sans CJK face of the language's own script (Simplified, Traditional,
    // Japanese; the platform's own CJK face where Noto is missing), and the
    // system UI font for English. A CJK face comes first even for the Latin
    // letters of a label, so one label never mixes two faces or two
    // weights; emoji fall back to the colour emoji font.
    static QStringList uiFamilies(const QString &language);
    // Makes `language`'s face the application's: the application font,
    // every widget that set a font of its own in a UI face and every styled
    // widget (a monospace field keeps its face). Run at start and on every
    // language change, before the texts are set again.
    static void applyLanguageFont(const QString &language);

    // ---- spacing and shapes ---------------------------------------------------
    static constexpr int kGrid = 8;
    static constexpr int kPadSmall = 8;
    static constexpr int kPad = 16;
    static constexpr int kPadLarge = 24;
    static constexpr int kCornerRadius = 12;    // cards, tiles, dialogs
    static constexpr int kSheetCornerRadius = 20;
    static constexpr int kButtonRadius = 8;
    static constexpr int kRowHeightTwoLines = 56;
    static constexpr int kRowHeightOneLine = 48;
    static constexpr int kIconPx = 24;
    static constexpr int kSmallIconPx = 18;
    static constexpr int kSpinnerPx = 18;
    static constexpr int kTileBorderPx = 1;
    static constexpr int kSelectedTileBorderPx = 2;

    // Chips.
    static constexpr int kChipHeight = 32;
    static constexpr int kChipIconPx = 18;
    static constexpr int kChipMaxLines = 2;

    // The connect button (painted by the home screen from these values).
    static constexpr int kConnectDiameter = 168;
    static constexpr int kConnectIconPx = 36;
    static constexpr int kRingWidth = 6;
    static constexpr int kRingGap = 8;
    static constexpr int kRingArcDegrees = 90;
    static constexpr std::chrono::milliseconds kRingTurn{1000};
    static constexpr int kGlowRadius = 24;

    // Bottom sheets.
    static constexpr std::chrono::milliseconds kSheetAnimation{200};
    static constexpr double kSheetMaxHeightShare = 0.88;
    static constexpr int kDragHandleWidth = 36;
    static constexpr int kDragHandleHeight = 4;

    // Dialogs.
    static constexpr std::chrono::milliseconds kDialogAnimation{150};
    static constexpr int kDialogMaxWidth = 480;
    static constexpr int kDialogMargin = 24;

    // Snack bars.
    static constexpr std::chrono::milliseconds kSnackDuration{4000};
    static constexpr int kSnackMaxWidth = 560;
    static constexpr int kSnackMargin = 16;

    // Spinners turn once a second, like the ring.
    static constexpr std::chrono::milliseconds kSpinnerTurn{1000};

    // The window.
    static constexpr QSize kWindowDefault{420, 760};
    static constexpr QSize kWindowMinimum{380, 640};

    // ---- palettes and style sheets --------------------------------------------
    // The application's light theme, the same in light and dark system
    // appearance: the kit's style (KitStyle) for every stock control, the
    // light palette, the UI face of the language in use at body size.
    static void applyApplicationTheme();
    static QPalette lightPalette();
    static QPalette darkPalette();
    // Gives a widget (home screen, sheet) the dark surface: palette and
    // background fill.
    static void applyDarkSurface(QWidget *widget);

    // Style sheets of the standard buttons on a surface. The filled action
    // takes `accent` (blue by default).
    static QString filledButtonStyle(Surface surface, const QColor &accent = QColor());
    static QString textButtonStyle(Surface surface, const QColor &accent = QColor());
    static QString outlinedButtonStyle(Surface surface, const QColor &accent = QColor());
    static QString iconButtonStyle(Surface surface);
    // Makes a scroll area see-through over its surface (QScrollArea fills
    // its content widget by default). Its bars are the kit style's.
    static void makeScrollAreaTransparent(QAbstractScrollArea *area, QWidget *content, Surface surface);

    static QString cssColour(const QColor &colour);

    // ---- legibility -------------------------------------------------------------
    // Contrast of two opaque colours as WCAG 2 defines it (1 to 21).
    static double contrastRatio(const QColor &a, const QColor &b);
    // Relative luminance (0 black to 1 white) of an opaque colour.
    static double luminance(const QColor &colour);
    // A colour with alpha laid over an opaque one.
    static QColor composite(const QColor &over, const QColor &under);
    // What a text must reach against what it is drawn on: 4.5, or 3 for
    // large text (18.66 px and bold, or 24 px and up).
    static constexpr double kMinimumContrast = 4.5;
    static constexpr double kMinimumContrastLarge = 3.0;
    static constexpr double kLargeBoldTextPx = 18.66;
    static constexpr double kLargeTextPx = 24.0;
    static double minimumContrastFor(const QFont &font);
    // A palette colour used for text (a warning in amber, a latency in
    // orange) as it must be drawn on `background` to be read: the colour
    // itself when it reaches `minimum`, else the same hue darkened (on a
    // light background) or lightened (on a dark one) just enough.
    static QColor inkFor(const QColor &colour, const QColor &background, double minimum = kMinimumContrast);
};

} // namespace velto
