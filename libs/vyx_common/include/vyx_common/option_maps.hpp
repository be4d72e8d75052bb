// The process-wide option maps that the custom client configuration fills
// at start-up, and the static tables of the option keys the settings store
// knows. Keys are compared as exact bytes: no case folding, no trimming,
// "_" and "-" differ.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace vyx_common {

using OptionValues = std::map<std::string, std::string>;

// A map from option key to value behind its own reader-writer lock. Readers
// hold the read lock only for one lookup or copy.
class OptionMap {
 public:
  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  OptionValues copy() const;
  bool empty() const;
  // An insert under an existing key replaces the value.
  void insert(std::string key, std::string value);
  // Runs `f` on the map under the read lock (for several lookups at once).
  void read(const std::function<void(const OptionValues&)>& f) const;

  // The write lock held for several inserts at once, released when this is
  // destroyed. Several maps locked together are taken in one fixed order.
  class Exclusive {
   public:
    explicit Exclusive(OptionMap& map) : lock_(map.mu_), values_(map.values_) {}
    // An insert under an existing key replaces the value.
    void insert(std::string key, std::string value) { values_.insert_or_assign(std::move(key), std::move(value)); }

   private:
    std::unique_lock<std::shared_mutex> lock_;
    OptionValues& values_;
  };

 private:
  mutable std::shared_mutex mu_;
  OptionValues values_;
};

// Each map is created empty on first use and lives for the whole process.
OptionMap& override_settings_map();
OptionMap& default_settings_map();
OptionMap& override_local_settings_map();
OptionMap& default_local_settings_map();
OptionMap& override_display_settings_map();
OptionMap& default_display_settings_map();
// A built-in switch is on exactly when its value is "Y".
OptionMap& builtin_settings_map();
OptionMap& preset_string_settings_map();

// The key tables, in their fixed order. "touch-mode" is both a display key
// and a local key.
inline constexpr std::array<std::string_view, 29> display_setting_keys = {
    "view_only", "show_monitors_toolbar", "collapse_toolbar", "show_remote_cursor", "follow_remote_cursor",
    "follow_remote_window", "zoom-cursor", "show_quality_monitor", "disable_audio", "enable-file-copy-paste",
    "disable_clipboard", "lock_after_session_end", "privacy_mode", "touch-mode", "i444",
    "reverse_mouse_wheel", "swap-left-right-mouse", "displays_as_individual_windows",
    "use_all_my_displays_for_the_remote_session", "view_style", "terminal-persistent", "scroll_style",
    "edge-scroll-edge-thickness", "image_quality", "custom_image_quality", "custom-fps", "codec-preference",
    "sync-init-clipboard", "trackpad-speed",
};
inline constexpr std::array<std::string_view, 39> local_setting_keys = {
    "theme", "lang", "enable-confirm-closing-tabs", "enable-open-new-connections-in-tabs",
    "use-texture-render", "allow-d3d-render", "sync-ab-with-recent-sessions", "sync-ab-tags",
    "filter-ab-by-intersection", "remote-menubar-drag-left", "remote-menubar-drag-right", "hideAbTagsPanel",
    "remoteMenubarState", "peer-sorting", "peer-tab-index", "peer-tab-order", "peer-tab-visible",
    "peer-card-ui-type", "current-ab-name", "disable-floating-window", "floating-window-size",
    "floating-window-untouchable", "floating-window-transparency", "floating-window-svg", "keep-screen-on",
    "keep-awake-during-outgoing-sessions", "disable-group-panel", "disable-discovery-panel",
    "pre-elevate-service", "allow-remote-cm-modification", "allow-auto-record-outgoing",
    "video-save-directory", "enable-udp-punch", "enable-ipv6-punch", "touch-mode", "show-virtual-mouse",
    "show-virtual-joystick", "enable-flutter-http-on-core", "allow-ask-for-note",
};
inline constexpr std::array<std::string_view, 57> setting_keys = {
    "access-mode", "enable-keyboard", "enable-clipboard", "enable-file-transfer", "enable-camera",
    "enable-terminal", "enable-remote-printer", "enable-audio", "enable-tunnel", "enable-remote-restart",
    "enable-record-session", "enable-block-input", "enable-privacy-mode", "allow-scope-violation-close",
    "allow-scope-violation-alarm", "allow-remote-config-modification", "allow-numeric-one-time-password",
    "enable-lan-discovery", "direct-server", "direct-access-port", "whitelist", "allow-auto-disconnect",
    "auto-disconnect-timeout", "allow-only-conn-window-open", "allow-auto-record-incoming", "enable-abr",
    "allow-remove-wallpaper", "allow-always-software-render", "allow-linux-headless", "enable-hwcodec",
    "approve-mode", "verification-method", "temporary-password-length", "proxy-url", "proxy-username",
    "proxy-password", "custom-rendezvous-server", "api-server", "key", "allow-websocket",
    "preset-address-book-name", "preset-address-book-tag", "preset-address-book-alias",
    "preset-address-book-password", "preset-address-book-note", "preset-device-username",
    "preset-device-name", "preset-note", "enable-directx-capture",
    "enable-android-software-encoding-half-scale", "enable-trusted-devices", "relay-server", "ice-servers",
    "disable-udp", "allow-insecure-tls-fallback", "keep-awake-during-incoming-sessions", "allow-auto-update",
};
inline constexpr std::array<std::string_view, 34> builtin_setting_keys = {
    "display-name", "avatar", "preset-device-group-name", "preset-user-name", "preset-strategy-name",
    "remove-preset-password-warning", "hide-security-settings", "hide-network-settings",
    "hide-server-settings", "hide-proxy-settings", "hide-remote-printer-settings", "hide-websocket-settings",
    "hide-stop-service", "hide-username-on-card", "hide-help-cards", "default-connect-password", "hide-tray",
    "one-way-clipboard-redirection", "allow-logon-screen-password", "allow-deep-link-password",
    "allow-deep-link-server-settings", "one-way-file-transfer", "allow-https-21114", "allow-hostname-as-id",
    "register-device", "hide-powered-by-me", "main-window-always-on-top", "file-transfer-max-files",
    "disable-change-permanent-password", "disable-change-id", "disable-unlock-pin", "use-raw-tcp-for-api",
    "enable-perm-change-in-accept-window", "allow-command-line-settings-when-settings-disabled",
};

}  // namespace vyx_common
