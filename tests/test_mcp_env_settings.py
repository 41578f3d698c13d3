"""MCP client configuration from the environment: defaults, the truth rule, mode selection,
integer settings, the URL rule and the three small readers."""

import inspect
import logging
import os
import sys

import pytest

from quellon_runtime.mcp_client import env_settings as es
from quellon_runtime.mcp_client.config import (
    AuthClientConfig, AuthConfig, AuthDcrConfig, AuthDiscoveryConfig, AuthRedirectConfig, AuthTokenConfig,
    McpClientConfig, McpServerConfig, RedirectMode, TokenStoreMode,
)

VARS = ["QL_MCP_SERVER_URL", "QL_MCP_OAUTH_PRODUCTION", "QL_MCP_OAUTH_REDIRECT_MODE", "QL_MCP_OAUTH_TOKEN_STORE",
        "QL_MCP_OAUTH_SCOPES", "QL_MCP_OAUTH_CLIENT_ID", "QL_MCP_OAUTH_CLIENT_SECRET", "QL_MCP_OAUTH_REDIRECT_URL",
        "QL_MCP_OAUTH_LOOPBACK_HOST", "QL_MCP_OAUTH_LOOPBACK_PATH", "QL_MCP_OAUTH_DISCOVERY_TTL",
        "QL_MCP_OAUTH_DCR_DISABLED", "QL_MCP_OAUTH_REFRESH_LEAD", "QL_MCP_OAUTH_REGISTRATION_PATH",
        "QL_MCP_OAUTH_ISSUER_OVERRIDE", "QL_MCP_OAUTH_ENABLED", "QL_MCP_OAUTH_USER_ID",
        "TOOLHIVE_MCP_BEARER_TOKEN", "TOOLHIVE_MCP_API_KEY"]
URL_REQUIRED = r"^MCP server URL required \(argument or QL_MCP_SERVER_URL\)$"


@pytest.fixture
def env(monkeypatch):
    for name in VARS:
        monkeypatch.delenv(name, raising=False)

    def set_(**values):
        for k, v in values.items():
            monkeypatch.setenv(k, v)
    return set_


def auth(url="x"):
    return es.config_from_env(server_url=url).auth


def test_defaults_and_the_url_rule(env):
    assert es.config_from_env(server_url="  https://mcp.example/ \t") == McpClientConfig(
        server=McpServerConfig(url="https://mcp.example/"),
        auth=AuthConfig(
            production=False, scopes="", client=AuthClientConfig(clientId="", clientSecret=""),
            redirect=AuthRedirectConfig(mode=RedirectMode.LOOPBACK, url="http://127.0.0.1:0/callback",
                                        loopbackHost="127.0.0.1", loopbackPath="/callback"),
            discovery=AuthDiscoveryConfig(cacheTtlSeconds=3600), dcr=AuthDcrConfig(enabled=True),
            token=AuthTokenConfig(refreshLeadSeconds=60, store=TokenStoreMode.OS_KEYCHAIN),
            registrationStorePath=None, issuerOverride=None))
    with pytest.raises(ValueError, match=URL_REQUIRED):
        es.config_from_env()
    env(QL_MCP_SERVER_URL=" https://env.example ", QL_MCP_OAUTH_DISCOVERY_TTL="bad")
    with pytest.raises(ValueError, match=URL_REQUIRED):  # blanks are chosen, then rejected first
        es.config_from_env(server_url="   ")
    env(QL_MCP_OAUTH_DISCOVERY_TTL="5")
    assert es.config_from_env(server_url="").server.url == "https://env.example"
    assert es.config_from_env(server_url="https://arg").server.url == "https://arg"
    with pytest.raises(TypeError, match="server_url"):
        es.config_from_env(server_url=b"https://x")
    with pytest.raises(TypeError):
        es.config_from_env("https://x")
    sig = inspect.signature(es.config_from_env)
    assert sig.parameters["server_url"].kind is inspect.Parameter.KEYWORD_ONLY
    assert sig.parameters["server_url"].default is None
    assert es.config_from_env.__doc__.startswith("Resolve MCP OAuth client config from env.")


@pytest.mark.parametrize("values, mode, store", [
    ({"QL_MCP_OAUTH_PRODUCTION": "Yes"}, RedirectMode.CONFIGURED_URL, TokenStoreMode.OS_KEYCHAIN),
    ({"QL_MCP_OAUTH_PRODUCTION": "Yes", "QL_MCP_OAUTH_REDIRECT_MODE": "  LOOPBACK "}, RedirectMode.LOOPBACK, None),
    ({"QL_MCP_OAUTH_REDIRECT_MODE": "configured_url"}, RedirectMode.LOOPBACK, None),
    ({"QL_MCP_OAUTH_REDIRECT_MODE": "\u3000Configured-URL"}, RedirectMode.CONFIGURED_URL, None),
    ({"QL_MCP_OAUTH_PRODUCTION": "on", "QL_MCP_OAUTH_REDIRECT_MODE": ""}, RedirectMode.CONFIGURED_URL, None),
    ({"QL_MCP_OAUTH_TOKEN_STORE": "Configured-Secret-Store"}, None, TokenStoreMode.CONFIGURED_SECRET_STORE),
    ({"QL_MCP_OAUTH_TOKEN_STORE": "vault"}, None, TokenStoreMode.OS_KEYCHAIN),
])
def test_modes(env, values, mode, store):
    env(**values)
    a = auth()
    assert a.production == (values.get("QL_MCP_OAUTH_PRODUCTION") in ("Yes", "on"))
    assert mode is None or a.redirect.mode is mode
    assert store is None or a.token.store is store


def test_values_taken_as_is_stripped_or_defaulted(env):
    env(QL_MCP_OAUTH_SCOPES=" files:read  files:write ", QL_MCP_OAUTH_CLIENT_ID=" id ",
        QL_MCP_OAUTH_CLIENT_SECRET="\ts\n", QL_MCP_OAUTH_REDIRECT_URL=" https://app/cb ",
        QL_MCP_OAUTH_LOOPBACK_HOST="", QL_MCP_OAUTH_LOOPBACK_PATH=" /cb ", QL_MCP_OAUTH_DCR_DISABLED="on",
        QL_MCP_OAUTH_REGISTRATION_PATH="", QL_MCP_OAUTH_ISSUER_OVERRIDE=" https://issuer ")
    a = auth()
    assert (a.scopes, a.client.clientId, a.client.clientSecret) == ("files:read  files:write", "id", "s")
    assert (a.redirect.url, a.redirect.loopbackHost, a.redirect.loopbackPath) == (" https://app/cb ", "127.0.0.1", " /cb ")
    assert (a.dcr.enabled, a.registrationStorePath, a.issuerOverride) == (False, None, " https://issuer ")
    env(QL_MCP_OAUTH_DCR_DISABLED="off", QL_MCP_OAUTH_LOOPBACK_PATH="", QL_MCP_OAUTH_REGISTRATION_PATH="/r")
    a = auth()
    assert (a.dcr.enabled, a.redirect.loopbackPath, a.registrationStorePath) == (True, "/callback", "/r")


@pytest.mark.parametrize("name, field", [("QL_MCP_OAUTH_DISCOVERY_TTL", lambda a: a.discovery.cacheTtlSeconds),
                                         ("QL_MCP_OAUTH_REFRESH_LEAD", lambda a: a.token.refreshLeadSeconds)])
def test_integer_settings(env, name, field):
    env(**{name: " 120 "})
    assert field(auth()) == 120
    for bad in ("", "  ", "1.5", "ten"):
        env(**{name: bad})
        with pytest.raises(ValueError, match="invalid literal for int"):
            auth()


def test_truth_rule_and_readers(env):
    for val in ("1", "TRUE ", " yes", "On", "\xa0on\u3000"):
        assert es._truthy(val) is True
    for val in (None, "", "0", "2", "false", "no", "off", "y", "tru e"):
        assert es._truthy(val) is False
    with pytest.raises(TypeError, match="val"):
        es._truthy(1)
    assert (es.mcp_oauth_enabled(), es.mcp_oauth_user_id(), es.legacy_static_mcp_token()) == (False, "default-user", None)
    env(QL_MCP_OAUTH_ENABLED=" yes ", QL_MCP_OAUTH_USER_ID=" alice ", TOOLHIVE_MCP_API_KEY=" key ")
    assert (es.mcp_oauth_enabled(), es.mcp_oauth_user_id(), es.legacy_static_mcp_token()) == (True, "alice", "key")
    env(TOOLHIVE_MCP_BEARER_TOKEN=" bearer ", QL_MCP_OAUTH_USER_ID="   ")
    assert (es.legacy_static_mcp_token(), es.mcp_oauth_user_id()) == ("bearer", "")
    env(TOOLHIVE_MCP_BEARER_TOKEN="  ")  # blanks win over the API key, then give nothing
    assert es.legacy_static_mcp_token() is None
    env(TOOLHIVE_MCP_BEARER_TOKEN="", QL_MCP_OAUTH_USER_ID="")
    assert (es.legacy_static_mcp_token(), es.mcp_oauth_user_id()) == ("key", "default-user")


@pytest.mark.skipif(sys.platform == "win32", reason="undecodable environment bytes are a POSIX matter")
def test_undecodable_environment_bytes_pass_through(env):
    os.environb[b"QL_MCP_OAUTH_CLIENT_ID"] = b" \xff-id "
    os.environb[b"QL_MCP_OAUTH_PRODUCTION"] = b"\xfe"
    try:
        a = auth()
        assert (a.client.clientId, a.production) == ("\udcff-id", False)
    finally:
        del os.environb[b"QL_MCP_OAUTH_CLIENT_ID"], os.environb[b"QL_MCP_OAUTH_PRODUCTION"]


def test_secret_fields_print_masked(env, caplog):
    env(QL_MCP_OAUTH_CLIENT_SECRET="s3cr3t-client", QL_MCP_OAUTH_ISSUER_OVERRIDE="https://s3cr3t-token@issuer.example")
    cfg = es.config_from_env(server_url="https://user:s3cr3t-pw@mcp.example.com/mcp?x=1")
    logging.getLogger("quellon.test").warning("config %s", cfg)
    for text in (repr(cfg), str(cfg), caplog.text):
        assert "s3cr3t" not in text
        assert "clientSecret='***'" in text and "url='https://***@mcp.example.com/mcp?x=1'" in text
        assert "issuerOverride='https://***@issuer.example'" in text and "clientId=''" in text
    assert (cfg.auth.client.clientSecret, cfg.server.url) == ("s3cr3t-client", "https://user:s3cr3t-pw@mcp.example.com/mcp?x=1")
    assert "clientSecret=''" in repr(AuthClientConfig())
