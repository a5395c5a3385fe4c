"""Build hooks of the documentation site.

Debian's mkdocs ships without the lunr language files of its own search plugin, so the plugin drops
"ru" from `search.lang` while validating and the index would be built for English only, where no
Russian word is ever found. The theme brings its own lunr languages, which the browser loads from
the index's configuration; the list is put back here, after validation.

The site is served by every gateway under /docs-site/ on whatever host it is reached by, so the
canonical addresses are written relative to the host rather than naming one.
"""


def on_config(config, **kwargs):
    search = config.plugins.get("search")
    if search is not None:
        search.config.lang = ["ru", "en"]
    config["site_url"] = "/docs-site/"
    return config
