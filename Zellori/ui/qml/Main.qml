// The main window ("main"): the app's menus over the chat window's content, and the settings
// window it opens; all of them drawn in the desktop's palette.
import QtQuick
import QtQuick.Controls
import Zellori.Ui

ApplicationWindow {
    id: window

    objectName: "main"
    title: App.chat.windowTitle
    width: 1280
    height: 820 + menuBar.height
    minimumWidth: 820
    minimumHeight: 540 + menuBar.height
    visible: true

    // A start draws the menus' titles; the menus, popups of their own, are made once the first
    // frame is out, before anyone could open one, and each menu's items when it first opens.
    // The actions, and so their shortcuts, are there from the start.
    menuBar: MenuBar {
        MenuBarItem {
            text: "Zellori"
            menu: window.menus ? window.menus.zellori : null
        }
        MenuBarItem {
            text: "File"
            menu: window.menus ? window.menus.file : null
        }
        MenuBarItem {
            text: "View"
            menu: window.menus ? window.menus.view : null
        }
    }

    property QtObject menus: null

    Component {
        id: menusComponent

        QtObject {
            readonly property Menu zellori: Menu {
                title: "Zellori"
                onAboutToShow: window.fillMenu(this, [checkForUpdatesAction, null, settingsAction,
                                                      null, quitAction])
            }
            readonly property Menu file: Menu {
                title: "File"
                onAboutToShow: window.fillMenu(this, [newClaudeChatAction, newCodexChatAction,
                                                      null, developmentPageAction])
            }
            readonly property Menu view: Menu {
                title: "View"
                onAboutToShow: window.fillMenu(this, [pageInspectorAction])
            }
        }
    }

    function makeMenus() {
        if (!menus)
            menus = menusComponent.createObject(window)
    }

    Connections {
        target: window
        enabled: !window.menus
        // Once the frame is out, not while it is being sent.
        function onFrameSwapped() { Qt.callLater(window.makeMenus) }
    }

    Action {
        id: checkForUpdatesAction

        text: "Check for Updates\u2026"
        enabled: App.canCheckForUpdates
        onTriggered: App.checkForUpdates()
    }
    Action {
        id: settingsAction

        text: "Settings\u2026"
        shortcut: "Ctrl+,"
        onTriggered: App.showSettings()
    }
    Action {
        id: quitAction

        text: "Quit Zellori"
        shortcut: "Ctrl+Q"
        onTriggered: App.quit()
    }
    Action {
        id: newClaudeChatAction

        text: "New Claude Chat"
        shortcut: "Ctrl+N"
        onTriggered: App.newThread("claude")
    }
    Action {
        id: newCodexChatAction

        text: "New Codex Chat"
        shortcut: "Ctrl+Shift+N"
        onTriggered: App.newThread("codex")
    }
    Action {
        id: developmentPageAction

        text: "Open Development Page"
        shortcut: "Ctrl+Alt+D"
        onTriggered: App.openDevelopmentPage()
    }
    Action {
        id: pageInspectorAction

        text: "Page Inspector"
        checkable: true
        checked: App.showInspector
        shortcut: "Ctrl+Alt+I"
        onTriggered: App.showInspector = checked
    }

    Component {
        id: menuSeparator

        MenuSeparator {}
    }

    // Gives `menu` an item for each of `actions` (a separator for each null), once.
    function fillMenu(menu, actions) {
        if (menu.count > 0)
            return
        for (const action of actions) {
            if (action)
                menu.addAction(action)
            else
                menu.addItem(menuSeparator.createObject(menu))
        }
    }

    ZelloriContentView {
        anchors.fill: parent
    }

    // The settings window is made the first time it is asked for, not with the main window: most
    // starts never open it, and its types are not even loaded until then.
    property ApplicationWindow settings: null

    // So is the update dialog, the first time the updater has something to say.
    property ApplicationWindow updateDialog: null

    function makeUpdateDialog() {
        if (!updateDialog) {
            updateDialog = Qt.createComponent("UpdateDialog.qml").createObject(window,
                                                                              { updater: App.updater })
            takeDesktopPalette(updateDialog)
        }
        return updateDialog
    }

    Connections {
        target: App.updater
        enabled: !window.updateDialog
        function onUpToDate() { window.makeUpdateDialog().showUpToDate() }
        function onOfferChanged() { window.makeUpdateDialog().followOffer() }
        function onIsInstallingChanged() { window.makeUpdateDialog().refresh() }
        function onFailed(description) { window.makeUpdateDialog().showFailure(description) }
    }

    // The style keeps its own light colours for text unless told otherwise, which a dark desktop
    // would leave as dark text on dark windows: every window takes each role of the desktop's
    // palette, and takes it again when the desktop's changes.
    SystemPalette { id: desktopActive; colorGroup: SystemPalette.Active }
    SystemPalette { id: desktopInactive; colorGroup: SystemPalette.Inactive }
    SystemPalette { id: desktopDisabled; colorGroup: SystemPalette.Disabled }

    // Every role written to a window's palette passes the palette down its whole tree: the roles
    // are gathered in this empty item's palette, and each window takes them in one write.
    Item {
        id: desktopPalette
    }

    readonly property var paletteRoles: ["alternateBase", "base", "button", "buttonText", "dark",
                                         "highlight", "highlightedText", "light", "mid",
                                         "midlight", "placeholderText", "shadow", "text",
                                         "window", "windowText"]

    function followDesktopPalette() {
        for (const [group, desktop] of [[desktopPalette.palette.active, desktopActive],
                                        [desktopPalette.palette.inactive, desktopInactive],
                                        [desktopPalette.palette.disabled, desktopDisabled]]) {
            for (const role of paletteRoles)
                group[role] = desktop[role]
        }
        for (const target of [window, settings, updateDialog]) {
            if (target)
                takeDesktopPalette(target)
        }
    }

    // A window whose palette has every role as the desktop has it (a light desktop's is the
    // style's own) is left as it is: the write would re-evaluate every binding on a colour in
    // the window.
    function takeDesktopPalette(target) {
        const desktop = desktopPalette.palette
        const groups = [[target.palette.active, desktop.active],
                        [target.palette.inactive, desktop.inactive],
                        [target.palette.disabled, desktop.disabled]]
        if (groups.every(([mine, theirs]) => paletteRoles.every(
                             role => Qt.colorEqual(mine[role], theirs[role]))))
            return
        target.palette = desktop
    }

    Component.onCompleted: followDesktopPalette()

    Connections {
        target: desktopActive
        function onPaletteChanged() { window.followDesktopPalette() }
    }

    Connections {
        target: App
        function onSettingsRequested() {
            if (!window.settings) {
                window.settings = Qt.createComponent("ZelloriSettings.qml").createObject(window)
                window.takeDesktopPalette(window.settings)
            }
            settings.show()
            settings.raise()
            settings.requestActivate()
        }
    }
}
