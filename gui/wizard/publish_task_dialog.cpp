/*
 * Runs a modal four-step wizard that builds a new publishing task or edits a stored one. The
 * constructor builds the pages first and fills them afterwards, because the methods on one page
 * read widgets of another. Scans and cloud reads run on workers and land in a local or a cloud
 * file list; files_ is the list in use and feeds captions and the final check. The widgets hold
 * the entered values: form() reads them, apply_form() writes them, and the caption pool lives in
 * its table. Accepting, rejecting and closing end in done(), which lets the workers go.
 */
#include "gui/wizard/publish_task_dialog.h"

#include "common/app_error.h"

#include "ai_copy/ai_copy_config.h"
#include "cloud/cloud_video_client.h"
#include "common/app_info.h"
#include "common/text.h"
#include "gui/widgets/background_work.h"
#include "gui/widgets/screen_fit.h"
#include "gui/widgets/text.h"
#include "gui/widgets/widgets.h"
#include "gui/widgets/worker_phase.h"
#include "gui/wizard/wizard_workers.h"
#include "store/json_store.h"
#include "tasks/task_service.h"
#include "tasks/task_settings.h"
#include "tasks/task_sheet_format.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDate>
#include <QDateEdit>
#include <QFileDialog>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <set>
#include <tuple>

namespace orvane {

namespace fs = std::filesystem;

namespace {

QLabel* heading_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setStyleSheet(QStringLiteral("font-size: 17px; font-weight: 700; color: #1f2533;"));
    return label;
}

QLabel* muted_wrapping(const QString& text) {
    auto* label = named_label(text, "muted");
    label->setWordWrap(true);
    return label;
}

template <typename W>
W* labelled(W* widget, const QString& name) {
    widget->setAccessibleName(name);
    return widget;
}

// Adding to an empty box makes its first entry current, so the first text of a list is what a new
// task starts with. That happens before a handler is connected, which is why the builders call
// their refresh methods once by hand.
QComboBox* combo(const std::vector<std::string>& items, const QString& name) {
    auto* box = new QComboBox;
    for (const auto& item : items) box->addItem(qs(item));
    return labelled(box, name);
}

// The match is exact, case included. A text that the list does not hold leaves the box as it is,
// so a stored value no longer offered shows the present choice instead of an empty box.
void select_text(QComboBox* box, const std::string& text) {
    int index = box->findText(qs(text));
    if (index >= 0) box->setCurrentIndex(index);
}

std::string text_of(const QComboBox* box) { return box->currentText().toStdString(); }
std::string text_of(const QLineEdit* edit) { return edit->text().toStdString(); }
std::string text_of(const QPlainTextEdit* edit) { return edit->toPlainText().toStdString(); }

// The tooltip repeats the text because readable_table turns word wrap off and long texts get cut.
// The item keeps Qt's default flags, which allow editing: the allocation and cloud tables switch
// editing off through their triggers, while the caption pool is meant to be edited in place.
QTableWidgetItem* cell(const std::string& text) {
    auto* item = new QTableWidgetItem(qs(text));
    item->setToolTip(item->text());
    return item;
}

const char* const RADIO_STYLE =
    "QRadioButton { background: #ffffff; border: 2px solid #dfe5ef; border-radius: 12px; padding: 16px;"
    " min-height: 64px; font-weight: 600; }"
    "QRadioButton:checked { border-color: #ff5954; background: #fff4f3; color: #c93631; }";

const char* const CLOUD_USER_MISSING_TITLE = "缺少云端身份";
const char* const CLOUD_USER_MISSING_TEXT =
    "还没有设置云端剪辑服务的用户 ID，无法读取您的云端剪辑任务。请在配置文件的 cloud_user_id 项填写该用户 ID 后重试。";

}  // namespace

// The three functions return an empty string when the operator cancels, and the callers test for
// that. A replacement chooser has to keep to this, since an empty result is the one sign of a
// cancelled box.
WizardFileChooser default_file_chooser() {
    WizardFileChooser chooser;
    chooser.folder = [](QWidget* parent, const QString& title) { return QFileDialog::getExistingDirectory(parent, title); };
    chooser.open_file = [](QWidget* parent, const QString& title, const QString& filter) {
        return QFileDialog::getOpenFileName(parent, title, QString(), filter);
    };
    chooser.save_file = [](QWidget* parent, const QString& title, const QString& proposed, const QString& filter) {
        return QFileDialog::getSaveFileName(parent, title, proposed, filter);
    };
    return chooser;
}

// Works in a fixed order: settings, cloud client and model list first, then the pages that read
// them, then the stored or remembered values, and last the snapshot that later tells whether
// something was entered. Saved settings or a batch that is not a JSON object become an empty
// object, so lookups by key still have an object to look in.
PublishTaskDialog::PublishTaskDialog(TaskService& service, std::vector<Account> accounts, WizardOwner owner,
                                     QWidget* parent, std::optional<std::string> edit_path, Json edit_settings,
                                     Json edit_batch)
    : QDialog(parent),
      service_(service),
      accounts_(std::move(accounts)),
      owner_(std::move(owner)),
      edit_path_(std::move(edit_path)),
      edit_settings_(edit_settings.is_object() ? std::move(edit_settings) : Json::object()),
      edit_batch_(edit_batch.is_object() ? std::move(edit_batch) : Json::object()) {
    // Comes before a worker can be connected: Qt has to know the argument types of signals that it
    // queues from another thread.
    register_wizard_metatypes();
    WizardFileChooser defaults = default_file_chooser();
    // A chooser may be given in part: functions that were passed in stay, and the missing ones
    // open Qt's own dialogs.
    if (!owner_.chooser.folder) owner_.chooser.folder = defaults.folder;
    if (!owner_.chooser.open_file) owner_.chooser.open_file = defaults.open_file;
    if (!owner_.chooser.save_file) owner_.chooser.save_file = defaults.save_file;
    // The store is optional. Without it the wizard still opens, with default cloud options, no
    // models and no remembered pool; a cloud sync then reports a missing user ID, and generating
    // or saving ends in an error box.
    const Json settings = owner_.store ? owner_.store->settings() : Json::object();
    try {
        cloud_client_ = std::make_shared<CloudVideoClient>(cloud_client_options(settings));
    } catch (const std::exception&) {
        // A hand-edited service address that is not https: the built-in one.
        cloud_client_ = std::make_shared<CloudVideoClient>();
    }
    // Has to be loaded before the pages are built: the caption tab makes one check box per entry,
    // and start_ai_generation pairs boxes and entries by index.
    if (owner_.store) ai_configs_ = load_ai_copy_configs(*owner_.store).configs;

    const QString title = qs(edit_mode() ? WIZARD_TITLE_EDIT : WIZARD_TITLE_NEW);
    setWindowTitle(title);
    fit_to_screen(this, QSize(WIZARD_WIDTH, WIZARD_HEIGHT), QSize(WIZARD_MIN_WIDTH, WIZARD_MIN_HEIGHT));
    setModal(true);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 20, 24, 18);
    root->setSpacing(10);
    heading = named_label(title, "title");
    root->addWidget(heading);
    step_label = named_label(QString(), "muted");
    root->addWidget(step_label);
    step_bar = new QLabel;
    step_bar->setTextFormat(Qt::PlainText);
    step_bar->setStyleSheet(QStringLiteral(
        "background: #f7f8fb; padding: 18px; border-radius: 8px; color: #6d778b; font-weight: 600;"));
    root->addWidget(step_bar);

    // The index of a page is the step number: 0 basic data, 1 accounts, 2 material, 3 settings.
    // refresh_step() passes step_ straight to the stack and go_next() tests these numbers, so a
    // new or moved page means changing both.
    pages = new QStackedWidget;
    pages->addWidget(build_basic_page());
    pages->addWidget(build_accounts_page());
    pages->addWidget(build_material_page());
    pages->addWidget(build_settings_page());
    // On a short screen the step's content scrolls; the footer with the
    // next button never leaves the window.
    add_scrolling_body(root)->addWidget(pages, 1);

    auto* footer = new QHBoxLayout;
    note_label = muted_wrapping(QString());
    footer->addWidget(note_label, 1);
    back_button = new QPushButton;
    next_button = new QPushButton;
    next_button->setObjectName(QStringLiteral("primary"));
    next_button->setDefault(true);
    back_button->setAutoDefault(false);
    footer->addWidget(back_button);
    footer->addWidget(next_button);
    root->addLayout(footer);
    connect(back_button, &QPushButton::clicked, this, &PublishTaskDialog::go_back);
    connect(next_button, &QPushButton::clicked, this, &PublishTaskDialog::go_next);
    // Only the footer's next button answers Enter.
    for (auto* button : findChildren<QPushButton*>())
        if (button != next_button) button->setAutoDefault(false);

    // Needs the finished pages, since the two calls together write into widgets of all four steps.
    // The settings are loaded first; prepare_edit_mode() then locks what an edited task may not
    // change and reads its files from the sheet.
    if (edit_mode()) {
        load_edit_settings(edit_settings_);
        prepare_edit_mode();
        task_name_edit->setFocus();
    }
    // Only a new task starts from the remembered pool. An edited one has just received its own
    // through apply_form(), and this call would replace it.
    if (!edit_mode() && owner_.store) set_copy_pool(remembered_copy_pool(*owner_.store));
    refresh_step();
    for (auto* button : findChildren<QAbstractButton*>())
        if (button->accessibleName().isEmpty()) button->setAccessibleName(button->text().split('\n').front());
    // Taken last, so that loaded settings, accounts ticked at the start and the remembered pool
    // count as the starting state. Taken earlier, closing an untouched wizard would ask whether to
    // discard changes.
    opened_with_ = entered_state();
}

// Collects what the operator can enter in a form that compares by value, so typing something and
// restoring it counts as no change. Accounts are told apart by profile_dir, and chosen cloud tasks
// carry their use_count. Found files are left out: a scan alone leads to no question, while the
// folder typed for it does. A new input that is not part of collect_settings() has to be added
// here, or it is discarded without asking.
Json PublishTaskDialog::entered_state() const {
    Json state = Json::object();
    state["name"] = text_of(task_name_edit);
    state["source"] = source_type();
    state["folder"] = text_of(folder_edit);
    Json accounts = Json::array();
    for (const Account& a : selected_accounts()) accounts.push_back(a.profile_dir);
    state["accounts"] = accounts;
    state["cloud"] = selected_cloud_tasks();
    state["settings"] = collect_settings();
    return state;
}

// Returns true at once when nothing differs from the opening state, so callers may ask without
// testing first. Back on the first step, Esc and the window's close button go through here. No is
// the default answer, so a quick Enter keeps the entered work.
bool PublishTaskDialog::discard_confirmed() {
    if (entered_state() == opened_with_) return true;
    return prompt().question(this, QStringLiteral("放弃本次设置"),
                             edit_mode() ? QStringLiteral("修改的任务设置尚未保存。确定放弃修改并关闭吗？")
                                         : QStringLiteral("已填写的任务信息尚未生成任务表格。确定放弃并关闭吗？"),
                             DefaultAnswer::No);
}

// Covers a dialog that is destroyed without done(). Workers still parented to it would otherwise
// be deleted with it, and Qt aborts the program when a running QThread is destroyed. After done()
// there is normally nothing left to release.
PublishTaskDialog::~PublishTaskDialog() { release_workers(); }

Prompt& PublishTaskDialog::prompt() const { return owner_.prompt ? *owner_.prompt : default_prompt(); }

// ---- pages ---------------------------------------------------------------------

QWidget* PublishTaskDialog::build_basic_page() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 8, 0, 0);
    layout->addWidget(heading_label(QStringLiteral("填写任务基本信息")));
    layout->addWidget(muted_wrapping(QStringLiteral("任务名称用于后续查找和区分不同发布计划。")));
    auto* form = new QFormLayout;
    form->setVerticalSpacing(16);
    task_name_edit = labelled(new QLineEdit, QStringLiteral("任务名称"));
    task_name_edit->setPlaceholderText(QStringLiteral("例如：7月新品矩阵推广"));
    form->addRow(QStringLiteral("任务名称"), task_name_edit);
    // Said while typing, not after four steps.
    task_name_hint = new QLabel;
    task_name_hint->setWordWrap(true);
    task_name_hint->setStyleSheet(QStringLiteral("color: #e6534d;"));
    task_name_hint->setAccessibleName(QStringLiteral("任务名称提示"));
    task_name_hint->setVisible(false);
    form->addRow(QString(), task_name_hint);
    // Connected before stored values are loaded, so an edited task whose name has a problem shows
    // the hint on opening. The hint blocks nothing by itself; go_next() runs the same check and
    // refuses the step.
    connect(task_name_edit, &QLineEdit::textChanged, this, [this] {
        const std::string problem = task_name_problem(text_of(task_name_edit));
        task_name_hint->setText(qs(problem));
        task_name_hint->setVisible(!problem.empty());
    });
    auto* sources = new QHBoxLayout;
    sources->setSpacing(16);
    local_source_radio = new QRadioButton(QStringLiteral("本地电脑素材\n扫描电脑文件夹及子目录"));
    cloud_source_radio = new QRadioButton(QStringLiteral("云端剪辑素材\n同步云端剪辑服务中已完成的视频"));
    local_source_radio->setAccessibleName(QStringLiteral("本地电脑素材"));
    cloud_source_radio->setAccessibleName(QStringLiteral("云端剪辑素材"));
    auto* group = new QButtonGroup(page);
    for (auto* radio : {local_source_radio, cloud_source_radio}) {
        radio->setStyleSheet(QString::fromUtf8(RADIO_STYLE));
        radio->setMinimumHeight(64);
        radio->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        group->addButton(radio);
        sources->addWidget(radio);
    }
    local_source_radio->setChecked(true);
    // One connection serves both radios: the group is exclusive, so choosing either flips the
    // local one. It is made after setChecked(true), which keeps the handler from running while the
    // material page does not exist yet.
    connect(local_source_radio, &QRadioButton::toggled, this, [this] { source_changed(); });
    form->addRow(QStringLiteral("内容来源"), sources);
    layout->addLayout(form);
    layout->addStretch();
    return page;
}

QWidget* PublishTaskDialog::build_accounts_page() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 8, 0, 0);
    layout->addWidget(heading_label(QStringLiteral("选择发布账号")));
    layout->addWidget(muted_wrapping(QStringLiteral("同一账号内部顺序发布，不同账号按照并发数量自动运行。")));
    auto* controls = new QHBoxLayout;
    controls->addWidget(new QLabel(QStringLiteral("账号分组")));
    group_filter = combo(wizard_group_filter_items(accounts_), QStringLiteral("账号分组"));
    group_filter->setMinimumWidth(160);
    controls->addWidget(group_filter);
    select_all_button = new QPushButton(QStringLiteral("全选"));
    select_none_button = new QPushButton(QStringLiteral("取消全选"));
    controls->addWidget(select_all_button);
    controls->addWidget(select_none_button);
    controls->addStretch();
    account_count_label = new QLabel;
    controls->addWidget(account_count_label);
    layout->addLayout(controls);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* list = new QWidget;
    auto* cards = new QVBoxLayout(list);
    cards->setContentsMargins(0, 0, 8, 0);
    cards->setSpacing(8);
    // Cards and check boxes are appended in the order of accounts_, so index i means the same
    // account in all three vectors. selected_accounts(), the group filter and edit mode rely on
    // this; skipping an account here or reordering accounts_ later would tick and publish to the
    // wrong one.
    for (const auto& account : accounts_) {
        auto* card = make_card();
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(14, 10, 14, 10);
        auto* check = new QCheckBox;
        check->setChecked(wizard_account_initially_checked(account));
        check->setAccessibleName(qs(account.name));
        row->addWidget(check);
        auto* avatar = new QLabel(qs(wizard_avatar_text(account.name)));
        avatar->setFixedSize(38, 38);
        avatar->setAlignment(Qt::AlignCenter);
        avatar->setStyleSheet(
            QStringLiteral("background: #ff5954; color: white; font-weight: 700; border-radius: 9px;"));
        row->addWidget(avatar);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* name = new QLabel(qs(account.name));
        name->setStyleSheet(QStringLiteral("font-weight: 700;"));
        auto* detail = new QLabel(qs(wizard_account_detail(account)));
        detail->setStyleSheet(QStringLiteral("color: #8c95a6;"));
        texts->addWidget(name);
        texts->addWidget(detail);
        row->addLayout(texts, 1);
        auto* mode = new QLabel(QStringLiteral("无窗口"));
        mode->setStyleSheet(QStringLiteral("color: #8c95a6;"));
        row->addWidget(mode);
        cards->addWidget(card);
        account_cards.push_back(card);
        account_checks.push_back(check);
        // Connected after the initial tick, so building the list does not run the handler;
        // refresh_account_count() at the end of this method sets the first number instead.
        connect(check, &QCheckBox::toggled, this, [this] {
            refresh_account_count();
            // Once files have been scanned, the split depends on the ticked accounts and is made
            // anew on each toggle. Ticking 50 accounts with the select-all button therefore
            // rebuilds the table up to 50 times, so the rebuild has to stay cheap.
            if (step_ == 2 || !local_files_.empty()) refresh_allocation();
        });
    }
    cards->addStretch();
    scroll->setWidget(list);
    layout->addWidget(scroll, 1);

    connect(group_filter, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { apply_group_filter(); });
    connect(select_all_button, &QPushButton::clicked, this, [this] { set_visible_checks(true); });
    connect(select_none_button, &QPushButton::clicked, this, [this] { set_visible_checks(false); });
    refresh_account_count();
    return page;
}

QWidget* PublishTaskDialog::build_material_page() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 8, 0, 0);
    material_heading = heading_label(QString());
    material_description = muted_wrapping(QString());
    layout->addWidget(material_heading);
    layout->addWidget(material_description);

    auto* splitter = new QSplitter(Qt::Vertical);
    splitter->setChildrenCollapsible(false);
    material_stack = new QStackedWidget;
    // Index 0 is the local panel and index 1 the cloud panel. source_changed(), refresh_step() and
    // fit_local_split() use these numbers directly.
    material_stack->addWidget(build_local_panel());
    material_stack->addWidget(build_cloud_panel());
    splitter->addWidget(material_stack);
    allocation_table = readable_table(new QTableWidget(0, 4));
    allocation_table->setAccessibleName(QStringLiteral("账号分配"));
    allocation_table->setHorizontalHeaderLabels(
        {QStringLiteral("TikTok账号"), QStringLiteral("分配视频数"), QStringLiteral("生成表格名称"), QStringLiteral("保存位置")});
    allocation_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    allocation_table->verticalHeader()->setVisible(false);
    allocation_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    allocation_table->setMinimumHeight(120);
    splitter->addWidget(allocation_table);
    splitter->setStretchFactor(0, 4);
    splitter->setStretchFactor(1, 1);
    // Stored before source_changed() runs below, because for a local source that call reaches
    // fit_local_split(), which uses this pointer.
    material_splitter_ = splitter;
    layout->addWidget(splitter, 1);
    // Has to come after the headings, the stack, the table and the splitter are made, as it writes
    // to them. It also reads the radios of the basic page, which is why that page is built before
    // this one.
    source_changed();
    return page;
}

QWidget* PublishTaskDialog::build_local_panel() {
    auto* panel = new QWidget;
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* card = make_card();
    auto* box = new QVBoxLayout(card);
    box->setContentsMargins(18, 14, 18, 14);
    auto* title = new QLabel(QStringLiteral("📁  素材总文件夹"));
    title->setStyleSheet(QStringLiteral("font-weight: 700;"));
    box->addWidget(title);
    auto* row = new QHBoxLayout;
    folder_edit = labelled(new QLineEdit, QStringLiteral("素材总文件夹"));
    folder_edit->setPlaceholderText(QStringLiteral("选择本地电脑上的素材总文件夹"));
    choose_folder_button = new QPushButton(QStringLiteral("选择文件夹"));
    rescan_button = new QPushButton(QStringLiteral("重新扫描"));
    row->addWidget(folder_edit, 1);
    row->addWidget(choose_folder_button);
    row->addWidget(rescan_button);
    box->addLayout(row);
    scan_label = muted_wrapping(QStringLiteral("尚未扫描素材"));
    box->addWidget(scan_label);
    layout->addWidget(card);
    layout->addStretch();
    // A cancelled box returns an empty string and leaves the present folder and its scan alone. A
    // chosen folder is scanned right away, without waiting for the next button.
    connect(choose_folder_button, &QPushButton::clicked, this, [this] {
        const QString folder = owner_.chooser.folder(this, QStringLiteral("选择素材总文件夹"));
        if (folder.isEmpty()) return;
        folder_edit->setText(folder);
        start_scan();
    });
    connect(rescan_button, &QPushButton::clicked, this, [this] {
        if (trim(text_of(folder_edit)) == scanned_folder_ && !scanned_folder_.empty()) return;
        start_scan();
    });
    return panel;
}

QWidget* PublishTaskDialog::build_cloud_panel() {
    auto* panel = new QWidget;
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    cloud_sync_button = new QPushButton(QStringLiteral("同步云端剪辑任务列表"));
    cloud_sync_button->setObjectName(QStringLiteral("primary"));
    row->addWidget(cloud_sync_button);
    row->addStretch();
    cloud_count_label = new QLabel(QStringLiteral("尚未同步云端任务"));
    row->addWidget(cloud_count_label);
    layout->addLayout(row);
    cloud_filter_edit = labelled(new QLineEdit, QStringLiteral("筛选云端剪辑任务"));
    cloud_filter_edit->setPlaceholderText(QStringLiteral("按云端剪辑任务名称筛选"));
    layout->addWidget(cloud_filter_edit);
    cloud_status_label =
        muted_wrapping(QStringLiteral("点击同步后，勾选要发布的云端剪辑任务，并设置本次使用的视频数量。"));
    layout->addWidget(cloud_status_label);
    cloud_table = readable_table(new QTableWidget(0, 6));
    cloud_table->setAccessibleName(QStringLiteral("云端剪辑任务"));
    cloud_table->setHorizontalHeaderLabels({QStringLiteral("选择"), QStringLiteral("云端剪辑任务"), QStringLiteral("计划视频"),
                                            QStringLiteral("已完成"), QStringLiteral("本次使用"), QStringLiteral("状态")});
    cloud_table->verticalHeader()->setVisible(false);
    cloud_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Number boxes inside rows: the window's field padding would leave no
    // room for the digits.
    cloud_table->setStyleSheet(QStringLiteral("QSpinBox { min-height: 30px; padding: 2px 24px 2px 8px; }"
                                              "QSpinBox::up-button, QSpinBox::down-button { width: 20px; }"));
    auto* header = cloud_table->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Replaces the content-fitted mode for the name column alone, so it takes the width the other
    // columns leave. The call for the whole header has to come first, or it would undo this one.
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    layout->addWidget(cloud_table, 1);
    connect(cloud_sync_button, &QPushButton::clicked, this, &PublishTaskDialog::start_cloud_sync);
    connect(cloud_filter_edit, &QLineEdit::textChanged, this, [this] { apply_cloud_filter(); });
    return panel;
}

QWidget* PublishTaskDialog::build_settings_page() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 8, 0, 0);
    layout->addWidget(heading_label(QStringLiteral("配置发布参数")));
    layout->addWidget(muted_wrapping(QStringLiteral("设置项将先写入任务表格，生成后仍可以在 Excel 中逐条修改。")));
    settings_tabs = new QTabWidget;
    settings_tabs->addTab(build_content_tab(), QStringLiteral("内容参数"));
    settings_tabs->addTab(build_copy_tab(), QStringLiteral("文案与话题"));
    settings_tabs->addTab(build_location_tab(), QStringLiteral("位置设置"));
    settings_tabs->addTab(build_rules_tab(), QStringLiteral("发布规则"));
    layout->addWidget(settings_tabs, 1);
    return page;
}

QWidget* PublishTaskDialog::build_content_tab() {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    content_mode_combo = combo({"视频"}, QStringLiteral("内容发布模式"));
    content_mode_combo->setMinimumWidth(320);
    form->addRow(QStringLiteral("内容发布模式"), content_mode_combo);
    music_mode_combo = combo(MUSIC_MODES, QStringLiteral("音乐设置"));
    music_mode_combo->setMinimumWidth(320);
    form->addRow(QStringLiteral("音乐设置"), music_mode_combo);
    layout->addLayout(form);
    music_panel = new QWidget;
    auto* music = new QVBoxLayout(music_panel);
    music->setContentsMargins(0, 0, 0, 0);
    music->addWidget(new QLabel(QStringLiteral("自定义音乐名称（每行一个）")));
    music_names_edit = labelled(new QPlainTextEdit, QStringLiteral("自定义音乐名称"));
    music_names_edit->setPlaceholderText(
        QStringLiteral("例如：\n夏日微风\n城市夜色\n轻快旅行\n\n系统会按填写顺序循环分配，确保每条任务都有音乐。"));
    music_names_edit->setMinimumHeight(150);
    music_names_edit->setMaximumHeight(190);
    music->addWidget(music_names_edit);
    layout->addWidget(music_panel);
    layout->addStretch();
    connect(music_mode_combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { refresh_music_panel(); });
    // The signal above fires on a change, so the panel's first state is set by hand; otherwise it
    // would show whatever music mode the list starts with.
    refresh_music_panel();
    return tab;
}

QWidget* PublishTaskDialog::build_copy_tab() {
    // Scrolls rather than squeezes the pool table at the minimum size.
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* tab = new QWidget;
    scroll->setWidget(tab);
    auto* layout = new QVBoxLayout(tab);
    auto* mode_row = new QHBoxLayout;
    mode_row->addWidget(new QLabel(QStringLiteral("文案模式")));
    copy_mode_combo = combo(COPY_MODES, QStringLiteral("文案模式"));
    mode_row->addWidget(copy_mode_combo);
    mode_row->addStretch();
    copy_count_label = named_label(QStringLiteral("文案数量由已选素材自动决定"), "muted");
    mode_row->addWidget(copy_count_label);
    layout->addLayout(mode_row);

    copy_mode_stack = new QStackedWidget;
    // Manual: caption and topics side by side, so that the pool table below
    // keeps its height inside the wizard's window.
    auto* manual = new QWidget;
    auto* manual_layout = new QHBoxLayout(manual);
    manual_layout->setContentsMargins(0, 0, 0, 0);
    caption_edit = labelled(new QPlainTextEdit, QStringLiteral("统一文案"));
    caption_edit->setPlaceholderText(QStringLiteral("统一文案；生成后可在表格中逐条修改"));
    topic_edit = labelled(new QPlainTextEdit, QStringLiteral("统一话题"));
    topic_edit->setPlaceholderText(QStringLiteral("统一话题，多个话题用空格分开"));
    // The pair keeps the label with its box and lets both share one set-up. Tab moves on to the
    // next field instead of being typed into the text, and the two columns share the width 3 to 2
    // in favour of the caption.
    for (auto [edit, name] : {std::pair{caption_edit, QStringLiteral("统一文案")}, std::pair{topic_edit, QStringLiteral("统一话题")}}) {
        edit->setMinimumHeight(140);
        edit->setMaximumHeight(180);
        edit->setTabChangesFocus(true);
        auto* column = new QVBoxLayout;
        column->setSpacing(4);
        column->addWidget(new QLabel(name));
        column->addWidget(edit);
        manual_layout->addLayout(column, edit == caption_edit ? 3 : 2);
    }
    add_copy_button = new QPushButton(QStringLiteral("加入共享文案池"));
    manual_layout->addWidget(add_copy_button, 0, Qt::AlignBottom);
    copy_mode_stack->addWidget(manual);
    // Import.
    auto* import = new QWidget;
    auto* import_layout = new QHBoxLayout(import);
    import_layout->setContentsMargins(0, 0, 0, 0);
    import_layout->addWidget(
        muted_wrapping(QStringLiteral("支持 XLSX、CSV、TXT；列名可使用：文件名、文案、话题。TXT 每行作为一条文案。")), 1);
    import_copy_button = new QPushButton(QStringLiteral("导入文案文件"));
    import_layout->addWidget(import_copy_button);
    copy_mode_stack->addWidget(import);
    // AI.
    auto* ai = new QWidget;
    auto* ai_layout = new QVBoxLayout(ai);
    ai_layout->setContentsMargins(0, 0, 0, 0);
    auto* models = new QHBoxLayout;
    models->addWidget(new QLabel(QStringLiteral("选择模型")));
    // No entry may be skipped here: box i stands for ai_configs_[i] when generation starts. A
    // model that cannot be used therefore still gets its box, disabled and with a tooltip telling
    // how to enable it.
    for (const auto& config : ai_configs_) {
        auto* box = new QCheckBox(qs(config.provider));
        // A box that cannot be used is never counted as chosen.
        const bool usable = config.enabled && !config.api_key.empty();
        box->setChecked(usable);
        box->setEnabled(usable);
        if (!box->isEnabled()) box->setToolTip(QStringLiteral("请先在系统设置中启用该模型并填写 API Key"));
        models->addWidget(box);
        ai_model_checks.push_back(box);
    }
    models->addStretch();
    ai_layout->addLayout(models);
    auto* tone = new QHBoxLayout;
    tone->addWidget(new QLabel(QStringLiteral("文案语气")));
    ai_tone_combo = combo(AI_TONES, QStringLiteral("文案语气"));
    tone->addWidget(ai_tone_combo);
    ai_generate_button = new QPushButton(QStringLiteral("按素材文件名生成"));
    ai_generate_button->setObjectName(QStringLiteral("primary"));
    tone->addWidget(ai_generate_button);
    ai_cancel_button = new QPushButton(QStringLiteral("取消生成"));
    ai_cancel_button->setVisible(false);
    tone->addWidget(ai_cancel_button);
    tone->addStretch();
    ai_layout->addLayout(tone);
    ai_progress_label = muted_wrapping(QStringLiteral("将按已选视频数量自动生成，不需要填写数量。"));
    ai_layout->addWidget(ai_progress_label);
    copy_mode_stack->addWidget(ai);
    layout->addWidget(copy_mode_stack);

    auto* pool_bar = new QHBoxLayout;
    auto* pool_title = new QLabel(QStringLiteral("共享文案池"));
    pool_title->setStyleSheet(QStringLiteral("font-weight: 700;"));
    pool_bar->addWidget(pool_title);
    copy_rule_combo = combo(COPY_RULES, QStringLiteral("文案分配规则"));
    pool_bar->addWidget(copy_rule_combo);
    pool_bar->addStretch();
    remove_copy_button = new QPushButton(QStringLiteral("删除选中"));
    clear_copy_button = new QPushButton(QStringLiteral("清空"));
    export_copy_button = new QPushButton(QStringLiteral("导出"));
    pool_bar->addWidget(remove_copy_button);
    pool_bar->addWidget(clear_copy_button);
    pool_bar->addWidget(export_copy_button);
    layout->addLayout(pool_bar);
    // This table is the only store of the pool; copy_pool() reads it back whenever the entries are
    // needed. It sets no edit triggers, so the operator can correct captions, topics and file
    // names in the cells, and such edits count from the next read on.
    copy_table = readable_table(new QTableWidget(0, 3));
    copy_table->setAccessibleName(QStringLiteral("共享文案池"));
    copy_table->setHorizontalHeaderLabels({QStringLiteral("视频文件名"), QStringLiteral("文案"), QStringLiteral("话题")});
    copy_table->verticalHeader()->setVisible(false);
    copy_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    copy_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    copy_table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    copy_table->setMinimumHeight(230);
    copy_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    layout->addWidget(copy_table, 1);

    // The chosen entry's index selects the page, so the order in which manual, import and AI were
    // added to the stack must match the order of COPY_MODES. Reordering either one alone would
    // show the wrong tools for a mode.
    connect(copy_mode_combo, qOverload<int>(&QComboBox::currentIndexChanged), copy_mode_stack,
            &QStackedWidget::setCurrentIndex);
    connect(add_copy_button, &QPushButton::clicked, this, &PublishTaskDialog::add_manual_copy);
    connect(import_copy_button, &QPushButton::clicked, this, &PublishTaskDialog::import_copy_file);
    connect(ai_generate_button, &QPushButton::clicked, this, &PublishTaskDialog::start_ai_generation);
    connect(ai_cancel_button, &QPushButton::clicked, this, &PublishTaskDialog::cancel_ai_generation);
    connect(remove_copy_button, &QPushButton::clicked, this, &PublishTaskDialog::remove_selected_copy);
    connect(clear_copy_button, &QPushButton::clicked, this, &PublishTaskDialog::clear_copy_pool);
    connect(export_copy_button, &QPushButton::clicked, this, &PublishTaskDialog::export_copy_pool);
    return scroll;
}

QWidget* PublishTaskDialog::build_location_tab() {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    auto* form = new QFormLayout;
    location_edit = labelled(new QLineEdit, QStringLiteral("添加地点"));
    location_edit->setPlaceholderText(QStringLiteral("可选：填写TikTok发布页可搜索到的地点名称"));
    form->addRow(QStringLiteral("添加地点"), location_edit);
    layout->addLayout(form);
    layout->addWidget(muted_wrapping(
        QStringLiteral("地点名称会在 TikTok Studio 的位置候选中精确选择；没有候选时停止该条任务，不会用相似地点替代。")));
    layout->addStretch();
    return tab;
}

QWidget* PublishTaskDialog::build_rules_tab() {
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* tab = new QWidget;
    auto* form = new QFormLayout(tab);
    form->setVerticalSpacing(12);
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    account_mode_combo = combo(ACCOUNT_MODES, QStringLiteral("账号发布模式"));
    form->addRow(QStringLiteral("账号发布模式"), account_mode_combo);
    switch_count_spin = labelled(new QSpinBox, QStringLiteral("间隔发布数量"));
    switch_count_spin->setRange(1, 99);
    switch_count_spin->setValue(1);
    switch_count_spin->setSuffix(QStringLiteral(" 条后切换账号"));
    // The box starts disabled and the handler below runs only on a change. This holds as long as
    // the first entry of ACCOUNT_MODES is not the interleaved mode, the one in which the number
    // applies.
    switch_count_spin->setEnabled(false);
    form->addRow(QStringLiteral("间隔发布数量"), switch_count_spin);
    publish_mode_combo = combo(PUBLISH_MODES, QStringLiteral("视频发布模式"));
    form->addRow(QStringLiteral("视频发布模式"), publish_mode_combo);

    for (QWidget* field : std::initializer_list<QWidget*>{account_mode_combo, switch_count_spin, publish_mode_combo})
        field->setMinimumWidth(320);
    timed_panel = new QGroupBox(QStringLiteral("定时发布 · 基于时刻"));
    // 24 boxes of 108 px: narrower arrows so "不发" and "30 条" fit.
    timed_panel->setStyleSheet(QStringLiteral("QSpinBox { padding-left: 6px; padding-right: 22px; }"
                                              "QSpinBox::up-button, QSpinBox::down-button { width: 20px; }"));
    auto* timed = new QVBoxLayout(timed_panel);
    auto* date_row = new QHBoxLayout;
    date_row->addWidget(new QLabel(QStringLiteral("起始日期")));
    start_date_edit = labelled(new QDateEdit, QStringLiteral("起始日期"));
    start_date_edit->setCalendarPopup(true);
    start_date_edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    const QDate today = QDate::currentDate();
    // The box accepts today and the 14 days after it, and starts at tomorrow. The limits are fixed
    // when the tab is built and do not move while the dialog stays open.
    start_date_edit->setDateRange(today, today.addDays(14));
    start_date_edit->setDate(today.addDays(1));
    start_date_edit->setMinimumWidth(200);
    start_date_edit->setStyleSheet(QStringLiteral(
        "QDateEdit { padding-right: 36px; }"
        "QDateEdit::drop-down { subcontrol-origin: padding; subcontrol-position: top right; width: 32px;"
        " border: none; border-left: 1px solid #e5e9f0; }"
        "QDateEdit::down-arrow { image: url(:/qt-project.org/styles/commonstyle/images/down-16.png);"
        " width: 12px; height: 12px; }"));
    date_row->addWidget(start_date_edit);
    date_row->addStretch();
    timed->addLayout(date_row);
    timed->addWidget(muted_wrapping(QStringLiteral(
        "先选择排期起始日期，再填写每个时刻每天需要发布的数量。生成表格时会把具体日期和时间写入每条视频；当天排满后自动按相同时间轴顺延到下一天。")));
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    for (int h = 0; h < 24; ++h) {
        auto* holder = new QHBoxLayout;
        // Two digits with a leading zero: hour 7 reads 07点 and hour 14 reads 14点. The same text
        // serves as the accessible name, since otherwise nothing would tell the 24 boxes apart.
        const QString hour = QStringLiteral("%1点").arg(h, 2, 10, QLatin1Char('0'));
        holder->addWidget(new QLabel(hour));
        auto* spin = labelled(new QSpinBox, hour);
        spin->setRange(0, TIMED_MAX_PER_HOUR);
        // Qt shows this text in place of the number at the minimum, so an hour set to 0 reads as
        // not publishing instead of as a count of zero.
        spin->setSpecialValueText(QStringLiteral("不发"));
        spin->setSuffix(QStringLiteral(" 条"));
        spin->setFixedWidth(108);
        holder->addWidget(spin);
        // Fills four rows of six hours: hour 14 goes to row 2, column 2, counted from zero.
        grid->addLayout(holder, h / 6, h % 6);
        // The position in the vector is the hour. refresh_timed() and form() copy box h into count
        // h, and apply_form() writes it back the same way.
        hour_spins.push_back(spin);
        connect(spin, qOverload<int>(&QSpinBox::valueChanged), this, [this] { refresh_timed(); });
    }
    timed->addLayout(grid);
    timed_summary_label = muted_wrapping(QString());
    timed->addWidget(timed_summary_label);
    form->addRow(timed_panel);

    daily_count_spin = labelled(new QSpinBox, QStringLiteral("每账号每天发布"));
    daily_count_spin->setRange(1, 99);
    daily_count_spin->setValue(5);
    daily_count_spin->setMinimumWidth(320);
    form->addRow(QStringLiteral("每账号每天发布"), daily_count_spin);
    interval_edit = labelled(new QLineEdit(QStringLiteral("30-50")), QStringLiteral("视频发布间隔（秒）"));
    interval_edit->setMinimumWidth(320);
    form->addRow(QStringLiteral("视频发布间隔（秒）"), interval_edit);
    delete_after_publish_check = new QCheckBox(QStringLiteral("发布成功后删除素材文件夹内对应的视频"));
    delete_after_publish_check->setToolTip(QStringLiteral("仅在创作者中心确认发布成功后删除该条源视频；关闭时保留原文件。"));
    form->addRow(QStringLiteral("素材处理"), delete_after_publish_check);
    // Collections stay closed in the upload step; the switch is kept for
    // stored records, not shown.
    collection_check = new QCheckBox(QStringLiteral("开启添加合集"), tab);
    // Hidden widgets that sit in no layout get the tab as their parent; without it nothing would
    // own them. They still take part in apply_form() and form(), so a stored collection name and
    // switch pass through an edit unchanged.
    collection_name_edit = labelled(new QLineEdit(tab), QStringLiteral("合集名称"));
    collection_name_edit->setPlaceholderText(QStringLiteral("填写创作者中心已有的合集名称"));
    collection_name_edit->setEnabled(false);
    collection_check->hide();
    collection_name_edit->hide();
    connect(collection_check, &QCheckBox::toggled, collection_name_edit, &QLineEdit::setEnabled);

    connect(account_mode_combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] {
        switch_count_spin->setEnabled(text_of(account_mode_combo) == ACCOUNT_MODE_INTERLEAVED);
    });
    connect(publish_mode_combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { refresh_timed(); });
    connect(start_date_edit, &QDateEdit::dateChanged, this, [this] { refresh_timed(); });
    // Sets the first state of the timed panel, the summary and the daily count, because filling
    // the mode list happened before its handler was connected. It needs daily_count_spin, made
    // further up, so it cannot move to the end of the timed block.
    refresh_timed();
    scroll->setWidget(tab);
    return scroll;
}

// ---- step display and navigation -----------------------------------------------------

void PublishTaskDialog::refresh_step() {
    // Only an edited task has a sheet at this point, and its file name goes into the step line.
    // For a new task the name stays empty, as its sheets do not exist before the last step.
    const std::string sheet = edit_path_ ? path_text(path_from_text(*edit_path_).filename()) : std::string();
    step_label->setText(qs(wizard_step_line(step_, edit_mode(), sheet)));
    step_bar->setText(qs(wizard_step_bar(step_)));
    back_button->setText(qs(wizard_back_text(step_)));
    next_button->setText(qs(wizard_next_text(step_, edit_mode())));
    // The spoken names are set again along with the texts. The constructor fills in only names
    // that are empty, so after the first step these two would otherwise go on announcing the first
    // step's labels.
    back_button->setAccessibleName(back_button->text());
    next_button->setAccessibleName(next_button->text());
    note_label->setText(qs(wizard_note(step_, edit_mode())));
    pages->setCurrentIndex(step_);
    // Runs after the page is switched in, so the split can follow the height the splitter has now.
    // A divider the operator moved is placed anew when the step is entered again.
    if (step_ == 2 && material_stack->currentIndex() == 0) fit_local_split();
    if (step_ == 3) copy_count_label->setText(qs(wizard_material_count_text(files_.size())));
    refresh_busy();
}

// Stepping back keeps all entries and asks nothing; only leaving from the first step ends the
// wizard, and that asks first. A scan or cloud read goes on meanwhile, so its handlers must not
// assume that the material step is still showing.
void PublishTaskDialog::go_back() {
    if (step_ == 0) {
        if (discard_confirmed()) reject();
        return;
    }
    --step_;
    refresh_step();
}

void PublishTaskDialog::go_next() {
    // Enter reaches this method through keyPressEvent() without the button, so the button's
    // disabled state has to be tested here. Without it, Enter during a scan could leave the step
    // with an incomplete file list.
    if (!next_button->isEnabled()) return;
    if (step_ == 0 && trim(text_of(task_name_edit)).empty()) {
        prompt().warning(this, QStringLiteral("缺少任务名称"), QStringLiteral("请填写任务名称。"));
        return;
    }
    if (step_ == 0) {
        // The hint below the name does not stop the operator, and later steps do not look at the
        // name again, so the refusal happens here.
        if (const std::string problem = task_name_problem(text_of(task_name_edit)); !problem.empty()) {
            prompt().warning(this, QStringLiteral("任务名称过长"), qs(problem));
            return;
        }
    }
    // The later steps build on at least one account: the split of the files needs it, and
    // refresh_allocation() shows no rows without one.
    if (step_ == 1 && selected_accounts().empty()) {
        prompt().warning(this, QStringLiteral("未选择账号"), QStringLiteral("请至少选择一个发布账号。"));
        return;
    }
    if (step_ == 2) {
        if (edit_mode()) {
            if (files_.empty()) {
                prompt().warning(this, QStringLiteral("任务素材为空"),
                                 QStringLiteral("当前任务没有可编辑的素材记录，请检查任务表格。"));
                return;
            }
        } else if (source_type() == SOURCE_CLOUD) {
            // The video list is read again when there is none or when the boxes or counts differ
            // from those it was read for. Example: 5 videos of a task are fixed, the operator goes
            // back and asks for 8; the signatures differ and a new read starts. If nothing
            // changed, the step is left at once.
            if (cloud_items_.empty() || !snapshot_signature_ ||
                snapshot_signature(selected_cloud_tasks()) != *snapshot_signature_) {
                // The step does not advance here. snapshot_succeeded() moves on to the settings
                // when the list has arrived, so one press is enough for a cloud source.
                start_snapshot();
                return;
            }
        } else {
            const std::string folder = trim(text_of(folder_edit));
            if (folder.empty()) {
                prompt().warning(this, QStringLiteral("未选择素材"), QStringLiteral("请先选择素材总文件夹。"));
                return;
            }
            // A folder that was typed but not scanned, or whose scan failed and left
            // scanned_folder_ empty, is scanned first. Unlike the cloud read, a finished scan
            // stays on this step: the operator sees the split over the accounts and presses next
            // again.
            if (folder != scanned_folder_) {
                start_scan();
                return;
            }
            // Nothing to publish: said here, not after the settings step.
            if (local_files_.empty()) {
                prompt().warning(this, QStringLiteral("素材文件夹为空"),
                                 QStringLiteral("所选文件夹及其子文件夹中没有找到可发布的视频，请换一个素材文件夹后重新扫描。"));
                return;
            }
        }
    }
    if (step_ == 3) {
        finish();
        return;
    }
    ++step_;
    refresh_step();
}

// Derives the state of the buttons from the three busy flags anew on each call, so it may be
// called at any time and in any order. Workers call it after the flag is set and again after it is
// cleared; done() calls it once release_workers() has reset the flags.
void PublishTaskDialog::refresh_busy() {
    const bool busy = scanning_ || listing_ || snapshotting_;
    next_button->setEnabled(!busy);
    // The lock of an edited task belongs here and not only in prepare_edit_mode(): this method
    // sets the two folder buttons on every call, so a lock applied elsewhere would be lifted by
    // the next step change.
    const bool folder_locked = edit_mode() || scanning_;
    choose_folder_button->setEnabled(!folder_locked);
    rescan_button->setEnabled(!folder_locked);
    // Syncing is held back while a video list is read too, because a new task list clears the rows
    // that the read was started for. Scanning a local folder does not block it.
    cloud_sync_button->setEnabled(!listing_ && !snapshotting_);
    if (busy) {
        setCursor(Qt::BusyCursor);
    } else {
        unsetCursor();
    }
}

void PublishTaskDialog::keyPressEvent(QKeyEvent* event) {
    // QDialog would reject on Esc without a question, so the key is taken before the base class
    // sees it.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (discard_confirmed()) reject();
        return;
    }
    // Enter in a one-line field means the primary action, as everywhere.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
        // In the caption, topic and music boxes Enter belongs to the text and must not leave the
        // step. go_next() makes its own checks, so calling it without the button skips none of
        // them.
        if (!qobject_cast<QPlainTextEdit*>(focusWidget())) {
            go_next();
            return;
        }
    }
    QDialog::keyPressEvent(event);
}

// Asks before the base class handles the event: QDialog answers a close by rejecting, which runs
// done() and clears the material. Ignoring the event keeps the window open.
void PublishTaskDialog::closeEvent(QCloseEvent* event) {
    // The window's close button discards as Esc does; the workers go with
    // the dialog's end (done).
    if (!discard_confirmed()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// Accepting, rejecting and closing come together here. The pool is saved before the base call and
// errors from saving it are swallowed, so a store that cannot be written does not keep the dialog
// open. Workers are released before the lists are cleared, as a late result would fill them again.
void PublishTaskDialog::done(int result) {
    // The next new task starts from this pool, whatever became of this one.
    if (!edit_mode() && owner_.store && copy_table) {
        try {
            remember_copy_pool(*owner_.store, copy_pool());
        } catch (const std::exception&) {
            // Only an offer to the next wizard: this one ends anyway.
        }
    }
    release_workers();
    // A discarded wizard keeps nothing of its material, whether its scan
    // ended before the discard or was still running.
    if (result == QDialog::Rejected) {
        files_.clear();
        local_files_.clear();
        cloud_files_.clear();
    }
    refresh_busy();
    QDialog::done(result);
}

void PublishTaskDialog::release_workers() {
    // Nothing is waited for: a running worker finishes on its own, deletes
    // itself, and its result no longer reaches this dialog.
    for (auto* worker : findChildren<WizardWorker*>()) {
        // The connections are cut before the parent is taken away. Without a parent the worker
        // outlives the dialog; with one it would be deleted while its thread still runs.
        disconnect(worker, nullptr, this, nullptr);
        worker->setParent(nullptr);
    }
    // The caption worker is started without a parent, so the search above does not find it. It is
    // also asked to cancel, because a batch over many file names would otherwise go on after
    // nobody wants the captions.
    if (ai_worker_) {
        ai_worker_->cancel();
        disconnect(ai_worker_, nullptr, this, nullptr);
        ai_worker_ = nullptr;
    }
    // The flags are normally cleared by the callbacks that run_worker_phase() connects. Those
    // connections are gone now, so the flags are reset by hand, or the next button would stay
    // disabled.
    scanning_ = listing_ = snapshotting_ = false;
}

// ---- accounts ---------------------------------------------------------------------

std::vector<Account> PublishTaskDialog::selected_accounts() const {
    // Counts ticked boxes whether or not their cards are showing: an account hidden by the group
    // filter keeps its tick and is still published to. The result follows the order of accounts_.
    std::vector<Account> out;
    for (std::size_t i = 0; i < account_checks.size(); ++i)
        if (account_checks[i]->isChecked()) out.push_back(accounts_[i]);
    return out;
}

void PublishTaskDialog::refresh_account_count() {
    std::size_t n = 0;
    for (auto* check : account_checks) n += check->isChecked() ? 1 : 0;
    account_count_label->setText(qs(wizard_selected_count_text(n)));
}

void PublishTaskDialog::apply_group_filter() {
    const std::string group = text_of(group_filter);
    // The filter changes what is shown and leaves the ticks alone. Group names are passed through
    // normalize_group() before the comparison, so the choices in the box have to be in that form
    // too.
    for (std::size_t i = 0; i < account_cards.size(); ++i)
        account_cards[i]->setVisible(group == ALL_GROUPS || normalize_group(accounts_[i].group) == group);
}

void PublishTaskDialog::set_visible_checks(bool checked) {
    // Changes only the cards that the filter shows, so groups can be ticked one after another.
    // isHidden() tells whether a card was hidden on its own account; isVisible() would also be
    // false for a card whose page is not on screen. Disabled boxes, as in an edited task, keep
    // their state.
    for (std::size_t i = 0; i < account_cards.size(); ++i)
        if (!account_cards[i]->isHidden() && account_checks[i]->isEnabled()) account_checks[i]->setChecked(checked);
    refresh_account_count();
}

// ---- material -------------------------------------------------------------------------

std::string PublishTaskDialog::source_type() const {
    // In an edited task the radios only mirror the stored source and are locked, so the stored
    // setting decides. A stored value other than the cloud one counts as local.
    if (edit_mode()) return task_setting_value(edit_settings_, "source_type") == SOURCE_CLOUD ? SOURCE_CLOUD : SOURCE_LOCAL;
    return cloud_source_radio && cloud_source_radio->isChecked() ? SOURCE_CLOUD : SOURCE_LOCAL;
}

void PublishTaskDialog::source_changed() {
    if (!material_stack) return;
    // An edited task keeps its material: its summary shows whatever the source.
    const bool cloud = !edit_mode() && source_type() == SOURCE_CLOUD;
    material_heading->setText(cloud ? QStringLiteral("选择云端剪辑任务") : QStringLiteral("选择本地电脑素材文件夹"));
    material_description->setText(
        cloud ? QStringLiteral("列出您云端身份下的云端剪辑任务；每条视频在执行到对应行时才下载，发布成功后自动删除本地缓存。")
              : QStringLiteral("系统读取当前文件夹及全部子文件夹中的视频，按所选账号平均分配。"));
    material_stack->setCurrentIndex(cloud ? 1 : 0);
    // The split over accounts is worked out from scanned local files, so the table has nothing to
    // show for a cloud source and gives its room to the task list.
    allocation_table->setVisible(!cloud);
    if (!cloud) fit_local_split();
    // Each source keeps its own list, so switching to the cloud and back does not cost the scan,
    // nor the other way round. An edited task is left out because its files_ come from the rows of
    // its sheet and must not be replaced by these lists.
    if (!edit_mode()) files_ = cloud ? cloud_files_ : local_files_;
}

void PublishTaskDialog::fit_local_split() {
    // The folder card needs little room; the allocation of many accounts
    // gets the rest (the operator can still drag the divider).
    const int card = material_stack->widget(0)->sizeHint().height();
    // A splitter that has not been laid out yet may report less height than the card needs, so at
    // least 200 pixels are set aside for the table. With a card of 150, a height of 500 gives 150
    // and 350, and a height of 0 gives 150 and 200.
    const int total = std::max(material_splitter_->height(), card + 200);
    material_splitter_->setSizes({card, total - card});
}

template <typename Worker, typename Result>
void PublishTaskDialog::run_phase(Worker* worker, bool& busy, void (Worker::*succeeded)(const Result&),
                                  void (PublishTaskDialog::*on_success)(const Result&),
                                  void (PublishTaskDialog::*on_failure)(const QString&)) {
    // Ties run_worker_phase() to this dialog: refresh_busy() runs as the phase starts and again
    // before the handler, so a handler that opens a box finds the buttons usable. The busy flag is
    // held by reference until the worker reports, so it has to be a member and not a local
    // variable of the caller.
    run_worker_phase<Worker, Result>(
        this, worker, busy, succeeded, [this] { refresh_busy(); },
        [this, on_success](const Result& result) { (this->*on_success)(result); },
        [this, on_failure](const QString& message) { (this->*on_failure)(message); });
}

void PublishTaskDialog::start_scan() {
    if (scanning_) return;
    const std::string folder = trim(text_of(folder_edit));
    // Emptied before the worker starts, so the material of the earlier folder cannot pass as that
    // of the new one. If the scan fails, scanned_folder_ stays empty and the next press of the
    // next button scans again.
    files_.clear();
    scanned_folder_.clear();
    scan_label->setText(QStringLiteral("正在后台扫描视频，窗口可以继续拖动和操作……"));
    run_phase(new VideoScanWorker(folder), scanning_, &VideoScanWorker::succeeded, &PublishTaskDialog::scan_succeeded,
              &PublishTaskDialog::scan_failed);
}

void PublishTaskDialog::scan_succeeded(const VideoScanResult& result) {
    // Only the files that split_writable_files() keeps become material; the others are counted and
    // named as a number in the scan text, as are the folders that could not be entered into the
    // list.
    WritableFiles writable = split_writable_files(result.files);
    local_files_ = std::move(writable.files);
    skipped_files_ = writable.skipped.size();
    closed_folders_ = result.closed_folders;
    // The operator may have switched to the cloud source while the scan ran. The result is then
    // just kept in local_files_, and source_changed() picks it up when the source is switched
    // back.
    if (source_type() == SOURCE_LOCAL) files_ = local_files_;
    scanned_folder_ = result.folder;
    // Reachable although step 1 demands an account: the back button works during a scan, so the
    // last tick can be gone by now. The scan itself is kept, and ticking an account again fills
    // the table.
    if (selected_accounts().empty()) {
        prompt().warning(this, QStringLiteral("未选择账号"), QStringLiteral("请返回上一步选择至少一个账号。"));
        return;
    }
    refresh_allocation();
}

void PublishTaskDialog::refresh_allocation() {
    // An edited task has its rows filled by prepare_edit_mode(), and without a finished scan there
    // is nothing to split. scan_succeeded() therefore sets scanned_folder_ before it calls this
    // method.
    if (edit_mode() || scanned_folder_.empty()) return;
    const auto accounts = selected_accounts();
    // Cleared before the account test, so that with the last account unticked the table is empty
    // and does not go on showing the former split.
    allocation_table->setRowCount(0);
    if (accounts.empty()) return;
    scan_label->setText(qs(wizard_scan_result_text(local_files_.size(), accounts.size(), skipped_files_, closed_folders_)));
    const auto rows = wizard_allocation_rows(accounts, local_files_, trim(text_of(task_name_edit)));
    allocation_table->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        allocation_table->setItem(r, 0, cell(rows[r].account));
        allocation_table->setItem(r, 1, cell(rows[r].count));
        allocation_table->setItem(r, 2, cell(rows[r].sheet));
        allocation_table->setItem(r, 3, cell(rows[r].location));
    }
}

void PublishTaskDialog::scan_failed(const QString& message) {
    scan_label->setText(QStringLiteral("扫描失败，请检查文件夹后重试。"));
    prompt().warning(this, QStringLiteral("扫描失败"), message);
}

void PublishTaskDialog::start_cloud_sync() {
    if (listing_) return;
    // Without a store the ID is empty as well, so that case ends in the same warning and no worker
    // is started.
    const std::string user_id =
        owner_.store ? trim(owner_.store->setting(SETTING_CLOUD_USER_ID).get<std::string>()) : std::string();
    if (user_id.empty()) {
        prompt().warning(this, qs(CLOUD_USER_MISSING_TITLE), qs(CLOUD_USER_MISSING_TEXT));
        return;
    }
    cloud_status_label->setText(QStringLiteral("正在同步云端剪辑任务列表……"));
    run_phase(new CloudTaskSyncWorker(cloud_client_, user_id), listing_, &CloudTaskSyncWorker::succeeded,
              &PublishTaskDialog::cloud_sync_succeeded, &PublishTaskDialog::cloud_sync_failed);
}

void PublishTaskDialog::cloud_sync_succeeded(const CloudTaskListResult& result) { show_cloud_tasks(result.tasks); }

void PublishTaskDialog::show_cloud_tasks(const std::vector<Json>& tasks) {
    cloud_tasks_ = tasks;
    // Holds cloud_selection_changed() back while rows and cloud_tasks_ do not match yet. The call
    // after the loop makes up for it once: it updates the count and drops a video list read for
    // the former rows.
    filling_ = true;
    cloud_table->setRowCount(static_cast<int>(cloud_tasks_.size()));
    for (int r = 0; r < static_cast<int>(cloud_tasks_.size()); ++r) {
        const CloudTaskRowView view = cloud_task_row_view(cloud_tasks_[r]);
        auto* check = new QCheckBox;
        check->setEnabled(view.selectable);
        check->setAccessibleName(QStringLiteral("选择 ") + qs(view.name));
        // The box sits in a plain widget because that is what centres it in the cell.
        // selected_cloud_tasks() looks it up as a child of this widget, so a second check box in
        // the cell would confuse that search.
        auto* holder = new QWidget;
        auto* centre = new QHBoxLayout(holder);
        centre->setContentsMargins(0, 0, 0, 0);
        centre->setAlignment(Qt::AlignCenter);
        centre->addWidget(check);
        cloud_table->setCellWidget(r, 0, holder);
        cloud_table->setItem(r, 1, cell(view.name));
        cloud_table->setItem(r, 2, cell(view.planned));
        cloud_table->setItem(r, 3, cell(std::to_string(view.completed)));
        auto* spin = new QSpinBox;
        // The operator can use at most the finished videos: 12 finished give a range of 0 to 12,
        // starting at 12. The cap of 1000000 is applied to the wide number before the cast, since
        // 3000000000 would not fit an int.
        spin->setRange(0, static_cast<int>(std::min<long long>(view.completed, 1000000)));
        spin->setValue(spin->maximum());
        spin->setEnabled(view.selectable);
        spin->setAccessibleName(QStringLiteral("本次使用 ") + qs(view.name));
        spin->setMinimumWidth(110);
        cloud_table->setCellWidget(r, 4, spin);
        cloud_table->setItem(r, 5, cell(view.state));
        connect(check, &QCheckBox::toggled, this, [this] { cloud_selection_changed(); });
        connect(spin, qOverload<int>(&QSpinBox::valueChanged), this, [this] { cloud_selection_changed(); });
    }
    filling_ = false;
    cloud_status_label->setText(QStringLiteral("已同步 %1 个云端剪辑任务。").arg(cloud_tasks_.size()));
    // The rows are new while the filter text is not, so the filter is applied again. Ticks from
    // before the sync are gone, because the boxes were made anew.
    apply_cloud_filter();
    cloud_selection_changed();
}

void PublishTaskDialog::cloud_sync_failed(const QString& message) {
    cloud_status_label->setText(QStringLiteral("同步失败，请检查网络后重试。"));
    prompt().warning(this, QStringLiteral("同步云端任务失败"), message);
}

void PublishTaskDialog::apply_cloud_filter() {
    const std::string filter = text_of(cloud_filter_edit);
    // Hides rows without touching their boxes, so a ticked task that the filter hides stays
    // selected. The row number is used as an index into cloud_tasks_, so the table must not be
    // sorted or lose single rows.
    for (int r = 0; r < cloud_table->rowCount(); ++r)
        cloud_table->setRowHidden(r, cloud_task_row_hidden(cloud_task_row_view(cloud_tasks_[r]).name, filter));
}

CloudSelection PublishTaskDialog::selected_cloud_tasks() const {
    CloudSelection selection;
    for (int r = 0; r < cloud_table->rowCount() && r < static_cast<int>(cloud_tasks_.size()); ++r) {
        auto* holder = cloud_table->cellWidget(r, 0);
        auto* check = holder ? holder->findChild<QCheckBox*>() : nullptr;
        auto* spin = qobject_cast<QSpinBox*>(cloud_table->cellWidget(r, 4));
        // A task counts when it is ticked and its number is above 0; ticking it and setting the
        // number to 0 leaves it out. A row that lacks one of the two widgets is passed over.
        if (!check || !spin || !check->isChecked() || spin->value() <= 0) continue;
        // Works on a copy: the number travels inside the selected task as use_count, while
        // cloud_tasks_ keeps the entries as they were synced.
        Json task = cloud_tasks_[r];
        task["use_count"] = spin->value();
        selection.push_back(std::move(task));
    }
    return selection;
}

// A changed tick or number makes the fixed video list outdated, so items, files and signature are
// dropped together, and go_next() reads the list again. The filling_ guard keeps this from running
// on half-built rows.
void PublishTaskDialog::cloud_selection_changed() {
    if (filling_) return;
    const CloudSelection selection = selected_cloud_tasks();
    cloud_count_label->setText(qs(cloud_selection_text(selection)));
    cloud_items_.clear();
    cloud_files_.clear();
    snapshot_signature_.reset();
    // files_ is cleared only while it is the cloud list. A sync that ends after the operator has
    // switched to a local folder must leave the scanned files alone.
    if (source_type() == SOURCE_CLOUD && !edit_mode()) files_.clear();
}

void PublishTaskDialog::start_snapshot() {
    if (snapshotting_) return;
    const CloudSelection selection = selected_cloud_tasks();
    if (selection.empty()) {
        prompt().warning(this, QStringLiteral("未选择云端任务"),
                         QStringLiteral("请先同步并勾选至少一个含已完成视频的云端任务。"));
        return;
    }
    // Remembers what was asked for, because the boxes stay usable while the list is read. The
    // answer is checked against this selection and not against what is ticked when it arrives.
    snapshot_taken_for_ = selection;
    cloud_status_label->setText(QStringLiteral("正在读取视频清单，此时不会下载视频文件……"));
    run_phase(new CloudSnapshotWorker(cloud_client_, owner_.app_dir, selection), snapshotting_,
              &CloudSnapshotWorker::succeeded, &PublishTaskDialog::snapshot_succeeded,
              &PublishTaskDialog::snapshot_failed);
}

void PublishTaskDialog::snapshot_succeeded(const CloudSnapshotResult& result) {
    // The answer is compared with the requested tasks before anything is stored. On a refusal the
    // wizard stays on this step without a signature, so the next button reads the list again.
    SnapshotCheck check = check_snapshot(result.items, snapshot_taken_for_);
    if (check.refusal) {
        cloud_status_label->setText(qs(check.refusal->text));
        prompt().warning(this, qs(check.refusal->title), qs(check.refusal->text));
        return;
    }
    cloud_items_ = std::move(check.items);
    cloud_files_ = check.files;
    // As with a scan, the result goes into files_ only if its source is still the chosen one;
    // otherwise it waits in cloud_files_.
    if (source_type() == SOURCE_CLOUD) files_ = check.files;
    // Marks the list as valid for the selection that was sent. Coming back to step 2 and pressing
    // next with the same ticks and numbers then needs no second read.
    snapshot_signature_ = snapshot_signature(snapshot_taken_for_);
    cloud_status_label->setText(QStringLiteral("已固定 %1 条视频；执行到对应行时按需下载。").arg(cloud_files_.size()));
    // The back button works during the read, so the operator may have left the step. Advancing
    // then would jump from an earlier page over the ones in between; instead the result waits
    // until step 2 is passed again.
    if (step_ == 2) {
        step_ = 3;
        refresh_step();
    }
}

void PublishTaskDialog::snapshot_failed(const QString& message) {
    cloud_status_label->setText(QStringLiteral("读取云端视频清单失败，请重试。"));
    prompt().warning(this, QStringLiteral("读取云端视频失败"), message);
}

// ---- edit mode -------------------------------------------------------------------------

void PublishTaskDialog::prepare_edit_mode() {
    // The batch names its accounts by name, so the boxes are ticked by comparing names, with the
    // spaces around the ones in accounts_ trimmed. An account of the batch that accounts_ no
    // longer holds has no box and gets no tick.
    const std::vector<std::string> names = edit_account_names(edit_batch_);
    const std::set<std::string> chosen(names.begin(), names.end());
    for (std::size_t i = 0; i < account_checks.size(); ++i) {
        // The toggles are not announced while the boxes are set; the count is refreshed once after
        // the loop instead of once per account.
        QSignalBlocker block(account_checks[i]);
        account_checks[i]->setChecked(chosen.count(trim(accounts_[i].name)) > 0);
        account_checks[i]->setEnabled(false);
    }
    group_filter->setEnabled(false);
    select_all_button->setEnabled(false);
    select_none_button->setEnabled(false);
    refresh_account_count();
    local_source_radio->setEnabled(false);
    cloud_source_radio->setEnabled(false);
    {
        // Both radios are silenced, since ticking one unticks the other through their group.
        // source_changed() is called once afterwards, when the state is complete.
        QSignalBlocker block(local_source_radio);
        QSignalBlocker block_cloud(cloud_source_radio);
        (source_type() == SOURCE_CLOUD ? cloud_source_radio : local_source_radio)->setChecked(true);
    }
    source_changed();

    const std::string sheet = path_text(path_from_text(*edit_path_).filename());
    // The shown total comes from the store's progress data and is 0 without a store. It is
    // separate from files_, read from the sheet below: that list decides whether the task has
    // material and is what the final check counts.
    const int total = owner_.store ? owner_.store->task_progress_snapshot(sheet).total : 0;
    folder_edit->setText(qs(task_setting_value(edit_settings_, "source_folder").get<std::string>()));
    folder_edit->setReadOnly(true);
    files_.clear();
    try {
        // A row counts as material only if its media path is a text that is not blank. Example: of
        // 10 rows with 2 blank paths, files_ holds 8. The path itself is kept as written, as
        // trimming serves only for the test.
        for (const auto& row : TaskService::read_task(*edit_path_)) {
            auto it = row.find(MEDIA_PATH_HEADER);
            if (it != row.end() && it->is_string() && !trim(it->get<std::string>()).empty())
                files_.push_back(it->get<std::string>());
        }
    } catch (const std::exception& error) {
        // Shown on step 2 as an empty task; the reason goes with it.
        scan_label->setToolTip(qs(operator_message(error)));
    }
    scan_label->setText(qs(wizard_edit_scan_text(total)));
    std::vector<std::string> checked;
    // Taken from the boxes ticked above, so the table lists the accounts of the batch that still
    // exist here.
    for (const auto& a : selected_accounts()) checked.push_back(a.name);
    const auto rows = wizard_edit_allocation_rows(checked, total, sheet);
    allocation_table->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        allocation_table->setItem(r, 0, cell(rows[r].account));
        allocation_table->setItem(r, 1, cell(rows[r].count));
        allocation_table->setItem(r, 2, cell(rows[r].sheet));
        allocation_table->setItem(r, 3, cell(rows[r].location));
    }
    refresh_busy();
}

// ---- the settings step ------------------------------------------------------------------

void PublishTaskDialog::refresh_music_panel() { music_panel->setVisible(text_of(music_mode_combo) == MUSIC_CUSTOM); }

void PublishTaskDialog::refresh_timed() {
    // The boxes are connected one by one while the tab is being built, and the summary label is
    // made after them. Until all 24 hours and the label exist, a call returns before it reads past
    // the end of hour_spins.
    if (!timed_summary_label || hour_spins.size() != 24) return;
    HourCounts counts{};
    for (int h = 0; h < 24; ++h) counts[h] = hour_spins[h]->value();
    const bool timed = text_of(publish_mode_combo) == PUBLISH_MODE_TIMED;
    const std::string date = start_date_edit->date().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    timed_summary_label->setText(qs(timed_summary_text(counts, date)));
    const int total = timed_daily_total(counts);
    // In timed mode the hours determine the daily count: 3 at 9 and 4 at 18 make 7. The count's
    // box ends at 99, so 5 in each of 24 hours, 120 in all, show as 99. With no hour filled the
    // former number stays, and after leaving timed mode the last total remains as the starting
    // value.
    if (total > 0 && timed) daily_count_spin->setValue(std::min(99, total));
    timed_panel->setVisible(timed);
    daily_count_spin->setEnabled(!timed);
}

// Reads the widgets into the plain form that collect_settings() turns into JSON. It has no side
// effects, so entered_state() may call it whenever it compares. It has to stay the counterpart of
// apply_form(): a field read here but not written there would show its default in an edited task
// and be saved that way.
TaskWizardForm PublishTaskDialog::form() const {
    TaskWizardForm f;
    f.source_type = source_type();
    f.content_mode = text_of(content_mode_combo);
    // The covers have no widget in this wizard. They come from the stored settings, so that saving
    // an edited task hands them on; for a new task edit_settings_ is normally an empty object.
    f.horizontal_cover = trim(task_setting_value(edit_settings_, "horizontal_cover").get<std::string>());
    f.vertical_cover = trim(task_setting_value(edit_settings_, "vertical_cover").get<std::string>());
    f.music_mode = text_of(music_mode_combo);
    f.music_names_text = text_of(music_names_edit);
    f.caption = text_of(caption_edit);
    f.topic = text_of(topic_edit);
    f.copy_mode = text_of(copy_mode_combo);
    f.copy_write_rule = text_of(copy_rule_combo);
    f.copy_pool = copy_pool();
    f.ai_tone = text_of(ai_tone_combo);
    f.location = text_of(location_edit);
    if (edit_mode()) {
        // These two have no widget either and are handed on from the stored task. A new task
        // leaves them at the form's own defaults.
        f.mount_value = task_setting_value(edit_settings_, "mount_value").get<std::string>();
        f.hotspot = task_setting_value(edit_settings_, "hotspot").get<std::string>();
    }
    f.account_publish_mode = text_of(account_mode_combo);
    f.switch_count = switch_count_spin->value();
    f.publish_mode = text_of(publish_mode_combo);
    for (int h = 0; h < 24; ++h) f.hour_counts[h] = hour_spins[h]->value();
    // The same pattern is used to parse the date in apply_form(); changing one alone would make
    // stored dates unreadable and replace them with tomorrow.
    f.timed_start_date = start_date_edit->date().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    f.daily_count = daily_count_spin->value();
    f.interval = text_of(interval_edit);
    f.delete_after_publish = delete_after_publish_check->isChecked();
    f.collection_enabled = collection_check->isChecked();
    f.collection_name = text_of(collection_name_edit);
    return f;
}

// The qualification picks the free function of the same name. Without it the name would mean this
// method, which takes no form. The other qualified calls to orvane:: functions are there for the
// same reason.
Json PublishTaskDialog::collect_settings() const { return orvane::collect_settings(form()); }

// Writes a stored form into the widgets. Handlers run along the way: the caption mode switches its
// page, and a changed hour or date calls refresh_timed(), which may overwrite the daily count.
// That is why this count is set once more at the end.
void PublishTaskDialog::apply_form(const TaskWizardForm& f) {
    select_text(content_mode_combo, f.content_mode);
    select_text(music_mode_combo, f.music_mode);
    music_names_edit->setPlainText(qs(f.music_names_text));
    caption_edit->setPlainText(qs(f.caption));
    topic_edit->setPlainText(qs(f.topic));
    select_text(copy_mode_combo, f.copy_mode);
    select_text(copy_rule_combo, f.copy_write_rule);
    set_copy_pool(f.copy_pool);
    select_text(ai_tone_combo, f.ai_tone);
    location_edit->setText(qs(f.location));
    select_text(account_mode_combo, f.account_publish_mode);
    switch_count_spin->setValue(std::max(1, f.switch_count));
    select_text(publish_mode_combo, f.publish_mode);
    for (int h = 0; h < 24; ++h) hour_spins[h]->setValue(f.hour_counts[h]);
    QDate date = QDate::fromString(qs(f.timed_start_date), QStringLiteral("yyyy-MM-dd"));
    // An unreadable stored date falls back to tomorrow, as in a new task. The box holds only the
    // range set when the tab was built, so an older stored date cannot be shown as it was.
    start_date_edit->setDate(date.isValid() ? date : QDate::currentDate().addDays(1));
    // A stored 0 is raised to 1, the least the box accepts.
    daily_count_spin->setValue(std::max(1, f.daily_count));
    interval_edit->setText(qs(f.interval));
    delete_after_publish_check->setChecked(f.delete_after_publish);
    collection_check->setChecked(f.collection_enabled);
    collection_name_edit->setText(qs(f.collection_name));
    refresh_music_panel();
    refresh_timed();
    // The saved daily count stands even where the timed total would raise it.
    daily_count_spin->setValue(std::max(1, f.daily_count));
}

void PublishTaskDialog::load_edit_settings(const Json& saved) {
    const std::string sheet = edit_path_ ? path_text(path_from_text(*edit_path_).filename()) : std::string();
    task_name_edit->setText(qs(edit_task_name(edit_batch_, sheet)));
    // The batch is passed along with the settings, so the form is derived from both before the
    // widgets are filled.
    apply_form(orvane::load_edit_settings(saved, edit_batch_));
}

// ---- copy pool ----------------------------------------------------------------------------

CopyPool PublishTaskDialog::copy_pool() const {
    // Builds the pool from the table's present texts, so corrections typed into cells are
    // included. A cell without an item reads as empty, and entries with nothing in them are left
    // out: three rows with a blank one in the middle give two entries, so pool positions need not
    // match row numbers.
    CopyPool pool;
    for (int r = 0; r < copy_table->rowCount(); ++r) {
        auto text = [&](int c) {
            auto* item = copy_table->item(r, c);
            return item ? item->text().toStdString() : std::string();
        };
        CopyEntry entry = make_copy_entry(text(0), text(1), text(2));
        if (!entry.empty()) pool.push_back(std::move(entry));
    }
    return pool;
}

// Replaces the whole table, which is why the callers that add entries read copy_pool() first,
// append and write the result back. Repainting is off during the fill, as an imported pool can
// have very many rows.
void PublishTaskDialog::set_copy_pool(const CopyPool& pool) {
    copy_table->setUpdatesEnabled(false);
    copy_table->setRowCount(static_cast<int>(pool.size()));
    for (int r = 0; r < static_cast<int>(pool.size()); ++r) {
        copy_table->setItem(r, 0, cell(pool[r].filename));
        copy_table->setItem(r, 1, cell(pool[r].caption));
        copy_table->setItem(r, 2, cell(pool[r].topic));
    }
    copy_table->setUpdatesEnabled(true);
}

MediaDefaults PublishTaskDialog::copy_defaults_by_media() const {
    // Matches the pool to the files in use under the chosen rule. The result depends on files_ as
    // it stands, so it is computed when a task is generated or saved and not stored beforehand.
    return orvane::copy_defaults_by_media(copy_pool(), files_, text_of(copy_rule_combo));
}

void PublishTaskDialog::add_manual_copy() {
    const std::string caption = trim(text_of(caption_edit));
    const std::string topic = trim(text_of(topic_edit));
    // A caption or a topic alone is enough; only when both are blank is there nothing to add.
    if (caption.empty() && topic.empty()) {
        prompt().warning(this, QStringLiteral("内容为空"), QStringLiteral("请先填写统一文案或统一话题。"));
        return;
    }
    CopyPool pool = copy_pool();
    // The empty file name leaves the first column blank: a text typed here is not bound to one
    // video.
    pool.push_back(make_copy_entry({}, caption, topic));
    set_copy_pool(pool);
}

void PublishTaskDialog::remove_selected_copy() {
    std::set<int> rows;
    // The selection lists cells, so a row selected across its three columns turns up three times;
    // the set reduces it to one.
    for (const auto& index : copy_table->selectionModel()->selectedIndexes()) rows.insert(index.row());
    // Removes from the bottom up. Of rows 1 and 3, taking 1 away first would turn row 3 into row
    // 2, and the second removal would hit the wrong entry.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) copy_table->removeRow(*it);
}

void PublishTaskDialog::clear_copy_pool() { copy_table->setRowCount(0); }

void PublishTaskDialog::import_copy_file() {
    const QString file =
        owner_.chooser.open_file(this, QStringLiteral("导入文案"), QStringLiteral("文案文件 (*.xlsx *.csv *.txt)"));
    if (file.isEmpty()) return;
    CopyPool read;
    try {
        // A file of 100,000 lines takes a moment: off the GUI thread, with
        // the busy box.
        const fs::path path = path_from_text(file.toStdString());
        // The lambda fills a local by reference, which relies on run_in_background() returning
        // only when the work has ended. An error in the import has to surface in this thread for
        // the catch below to report it.
        run_in_background(this, [&read, path] { read = import_copy_pool(path); }, QStringLiteral("正在导入文案……"));
    } catch (const std::exception& error) {
        prompt().warning(this, QStringLiteral("导入失败"), qs(operator_message(error)));
        return;
    }
    // Read after the import, so the entries are added to the pool as the table shows it now.
    // Nothing is removed as a duplicate: importing the same file twice lists its texts twice.
    CopyPool pool = copy_pool();
    pool.insert(pool.end(), read.begin(), read.end());
    set_copy_pool(pool);
    prompt().information(this, QStringLiteral("导入完成"), QStringLiteral("已导入 %1 条文案。").arg(read.size()));
}

void PublishTaskDialog::export_copy_pool() {
    const QString file = owner_.chooser.save_file(this, QStringLiteral("导出文案池"), QStringLiteral("TikTok文案池.csv"),
                                                  QStringLiteral("CSV 文件 (*.csv)"));
    if (file.isEmpty()) return;
    try {
        // Writes the pool as copy_pool() returns it, so edits in the cells are included and blank
        // rows are not.
        orvane::export_copy_pool(path_from_text(file.toStdString()), copy_pool());
    } catch (const std::exception& error) {
        prompt().warning(this, QStringLiteral("导出失败"), qs(operator_message(error)));
    }
}

// ---- AI captions ----------------------------------------------------------------------------

void PublishTaskDialog::start_ai_generation() {
    // A set ai_worker_ means that a batch is running, also one that was cancelled but has not
    // reported yet. A second start is refused until then.
    if (ai_worker_) return;
    std::vector<std::string> names;
    for (const auto& f : files_) names.push_back(copy_file_name(f));
    if (names.empty()) {
        prompt().warning(this, QStringLiteral("没有素材"), QStringLiteral("请先在上一步完成视频素材扫描。"));
        return;
    }
    // Works on a copy, so ticking boxes here chooses models for this batch and leaves the
    // configured list in ai_configs_ as it was loaded.
    std::vector<AiCopyConfig> configs = ai_configs_;
    bool any = false;
    for (std::size_t i = 0; i < configs.size() && i < ai_model_checks.size(); ++i) {
        // Box i belongs to entry i. A disabled box counts as not chosen whatever its tick says.
        configs[i].enabled = ai_model_checks[i]->isChecked() && ai_model_checks[i]->isEnabled();
        any = any || configs[i].enabled;
    }
    if (!any) {
        prompt().warning(this, QStringLiteral("未选择模型"),
                         QStringLiteral("请先在系统设置配置模型，然后在此勾选至少一个模型。"));
        return;
    }
    ai_generate_button->setEnabled(false);
    ai_cancel_button->setVisible(true);
    ai_cancel_button->setEnabled(true);
    ai_progress_label->setText(QStringLiteral("总进度 0% · 已完成 0/%1").arg(names.size()));
    // Does not go through run_phase(): this worker also reports progress and cancelling, and the
    // dialog needs its pointer to cancel it. It gets no parent, so release_workers() has to treat
    // it on its own.
    auto* worker = new AiCopyWorker(configs, names, text_of(ai_tone_combo), owner_.ai_options);
    ai_worker_ = worker;
    connect(worker, &AiCopyWorker::progress, this, &PublishTaskDialog::ai_progress);
    connect(worker, &AiCopyWorker::succeeded, this, &PublishTaskDialog::ai_succeeded);
    connect(worker, &WizardWorker::failed, this, &PublishTaskDialog::ai_failed);
    // An end by cancelling needs its own signal, as it is neither a result nor an error: the pool
    // stays as it is and no box is shown. Like the two other ends, it has to run ai_finished(), or
    // no further batch could start.
    connect(worker, &AiCopyWorker::cancelled, this, [this] {
        ai_progress_label->setText(QStringLiteral("已取消 AI 生成，文案池保持不变。"));
        ai_finished();
    });
    worker->start();
}

// Only asks the worker to stop. The pointer stays set and the cancel button is disabled until the
// worker reports an end, which puts the buttons back.
void PublishTaskDialog::cancel_ai_generation() {
    if (!ai_worker_) return;
    ai_worker_->cancel();
    ai_cancel_button->setEnabled(false);
    ai_progress_label->setText(QStringLiteral("正在取消 AI 生成……"));
}

void PublishTaskDialog::ai_progress(int done, int total, const QString& model) {
    // Whole-number division rounds down: 3 of 8 gives 37. The lower bound of 1 avoids a division
    // by zero for an empty total.
    const int percent = done * 100 / std::max(1, total);
    // The model name is filled in last. arg() replaces the lowest marker it finds, so a name
    // containing a marker such as %2 would otherwise swallow a later number.
    ai_progress_label->setText(
        QStringLiteral("总进度 %1% · 已完成 %2/%3 · 当前模型：%4").arg(percent).arg(done).arg(total).arg(model));
}

// The common part of success, failure and cancelling. It only lets go of the pointer; the worker
// object is not deleted here.
void PublishTaskDialog::ai_finished() {
    ai_worker_ = nullptr;
    ai_generate_button->setEnabled(true);
    ai_cancel_button->setVisible(false);
}

void PublishTaskDialog::ai_succeeded(const AiBatchResult& result) {
    // Comes before the box further down, so that the operator finds the generate button usable
    // again once the box is shown.
    ai_finished();
    CopyPool generated;
    for (const auto& c : result.captions) generated.push_back(make_copy_entry(c.filename, c.caption, c.topic));
    // The pool is read now and not when the batch was started, so entries added or corrected while
    // the models were working take part in the merge.
    set_copy_pool(merge_generated_copy(copy_pool(), generated));
    ai_progress_label->setText(QStringLiteral("总进度 100% · 成功 %1/%2 · 失败 %3")
                                   .arg(result.captions.size())
                                   .arg(files_.size())
                                   .arg(result.errors.size()));
    if (!result.errors.empty()) {
        QStringList lines;
        // At most 12 errors are listed, as a batch over many videos could fail for each and make
        // the box taller than the screen. The full number stands in the progress line.
        for (std::size_t i = 0; i < result.errors.size() && i < 12; ++i) lines << qs(result.errors[i]);
        prompt().warning(this, QStringLiteral("部分模型生成失败"),
                         QStringLiteral("其他模型的成功结果已保留：\n") + lines.join(QLatin1Char('\n')));
    }
}

void PublishTaskDialog::ai_failed(const QString& message) {
    ai_finished();
    ai_progress_label->setText(QStringLiteral("AI 生成失败，请检查系统设置中的 API 配置。"));
    prompt().warning(this, QStringLiteral("AI 生成失败"), message);
}

// ---- generation and save ----------------------------------------------------------------------

void PublishTaskDialog::finish() {
    // The mode is fixed when the dialog is constructed. save_task() relies on this test, because
    // it reads edit_path_ without checking that it is set.
    if (edit_mode()) {
        save_task();
    } else {
        generate_task();
    }
}

// Gathers material, settings and accounts and checks them together, for a new and for an edited
// task. An empty result means that the operator has already seen the reason, so callers just
// return and the wizard stays open. save_task() passes false because its request carries no
// material.
std::optional<PublishTaskDialog::CheckedTask> PublishTaskDialog::checked_task(bool with_cloud_items) {
    CheckedTask task;
    task.material.source_type = source_type();
    task.material.source_folder = text_of(folder_edit);
    if (with_cloud_items) task.material.cloud_items = cloud_items_;
    task.material.files = files_;
    // The material goes into the settings before the check, so what is checked is the very set of
    // settings that gets stored.
    task.settings = settings_with_material(collect_settings(), task.material);
    task.accounts = selected_accounts();
    if (auto refusal = check_task_settings(task.settings, task.accounts.size(), files_.size(), local_now())) {
        prompt().warning(this, qs(refusal->title), qs(refusal->text));
        return std::nullopt;
    }
    return task;
}

void PublishTaskDialog::generate_task() {
    std::optional<CheckedTask> task = checked_task(true);
    if (!task) return;
    // Publishing without captions is allowed but easily done by mistake, so it is asked about
    // here, after the hard refusals and before a sheet is written. No is the default answer.
    if (task_without_captions(task->settings) &&
        !prompt().question(this, QStringLiteral("没有文案"),
                           QStringLiteral("统一文案为空，共享文案池中也没有文案：生成的每条视频都将不带文案发布。\n\n确定继续生成吗？"),
                           DefaultAnswer::No))
        return;
    // The request is filled completely on the GUI thread, since it is read from widgets, which Qt
    // allows only there. The background work then touches the request, the service and the store,
    // but no widget.
    NewTaskRequest request;
    request.task_name = text_of(task_name_edit);
    request.accounts = task->accounts;
    request.material = task->material;
    request.settings = task->settings;
    request.per_media_defaults = copy_defaults_by_media();
    NewTaskResult result;
    try {
        // Thrown inside the try block, so a missing store is reported in the same box as an error
        // during the writing.
        if (!owner_.store) throw AppError("配置存储不可用，无法登记任务。");
        // Tens of thousands of rows take longer than the window may stall.
        run_in_background(this, [&] { result = generate_new_task(service_, *owner_.store, request); },
                          QStringLiteral("正在生成任务表格……"));
    } catch (const std::exception& error) {
        // After a failure the dialog stays open with everything entered, so the operator can
        // correct the cause and press the button again.
        prompt().critical(this, QStringLiteral("生成失败"), qs(operator_message(error)));
        return;
    }
    QStringList sheets;
    for (const auto& [name, path] : result.sheets) sheets << qs(path);
    prompt().information(this, QStringLiteral("生成完成"), qs(result.message));
    // Sent before accept(), while the dialog is still open and its values can still be read by a
    // receiver.
    emit task_saved(sheets);
    accept();
}

void PublishTaskDialog::save_task() {
    std::optional<CheckedTask> task = checked_task(false);
    if (!task) return;
    EditTaskRequest request;
    request.sheet_path = *edit_path_;
    request.batch = edit_batch_;
    // The former settings go along with the new ones, so save_edited_task() has both at hand when
    // it rewrites the sheets.
    request.saved_settings = edit_settings_;
    request.task_name = text_of(task_name_edit);
    request.settings = task->settings;
    request.per_media_defaults = copy_defaults_by_media();
    try {
        if (!owner_.store) throw AppError("配置存储不可用，无法保存任务。");
        // The sheets are rewritten off the GUI thread; the run states are
        // marked on it afterwards, where the run queue lives.
        std::vector<std::tuple<std::string, std::string, std::string>> stopped;
        run_in_background(
            this,
            [&] {
                save_edited_task(service_, *owner_.store, request,
                                 [&stopped](const std::string& file, const std::string& account, const std::string& state) {
                                     stopped.emplace_back(file, account, state);
                                 });
            },
            QStringLiteral("正在保存任务设置……"));
        // The callback is optional; without one the sheets are saved and the run states are not
        // reported. It is called in the order in which the states were collected.
        if (owner_.set_run_state)
            for (const auto& [file, account, state] : stopped) owner_.set_run_state(file, account, state);
    } catch (const std::exception& error) {
        prompt().critical(this, QStringLiteral("保存失败"), qs(operator_message(error)) + QStringLiteral("\n\n") + qs(EDIT_SAVE_FAILED_HINT));
        return;
    }
    prompt().information(this, QStringLiteral("保存完成"), qs(edit_saved_text()));
    // Names the one sheet the wizard was opened with, whereas a new task announces the sheets of
    // all its accounts.
    emit task_saved({qs(*edit_path_)});
    accept();
}

}  // namespace orvane
