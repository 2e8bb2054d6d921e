#pragma once

#include "app/core/region_picker_model.h"
#include "app/ui/retranslatable.h"

#include <QCoroTask>
#include <QWidget>

class QGridLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace velto {

class BottomSheet;
class TitleBar;

// The region picker: an add form (sub-region filter, country, Add), the
// count with a bulk delete, and the table of selected countries. Save pops
// the selection; back pops nothing.
class RegionPickerPage : public QWidget, public Retranslatable {
    Q_OBJECT
public:
    // At this width and wider the add form is one row.
    static constexpr int kWideFormWidth = 680;

    RegionPickerPage(RegionCatalogue catalogue, QStringList initialRegions, int maxRegions, QWidget *parent = nullptr);

    RegionPickerModel &model() { return m_model; }
    const RegionPickerModel &model() const { return m_model; }

    void rebuild();
    void retranslateUi() override { rebuild(); }

    // Open a searchable sheet and take its result while the page is shown.
    QCoro::Task<> pickRegionFilter();
    QCoro::Task<> pickCountry();
    // The open sheet's entry list, rebuilt for a search text (tests type into
    // the sheet's search field instead).
    static BottomSheet *openRegionSheet(RegionPickerPage *page);
    static BottomSheet *openCountrySheet(RegionPickerPage *page);

    void addPickedCountry();
    void deleteCheckedRegions();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QWidget *buildBody();
    void placeForm();

    RegionPickerModel m_model;
    int m_maxRegions;
    TitleBar *m_header = nullptr;
    QPushButton *m_save = nullptr;
    QVBoxLayout *m_layout = nullptr;
    QWidget *m_body = nullptr;
    QGridLayout *m_form = nullptr;
    QWidget *m_regionBlock = nullptr;
    QWidget *m_countryBlock = nullptr;
    QPushButton *m_addButton = nullptr;
    bool m_wide = false;
};

} // namespace velto
