#!/usr/bin/env bash
# web-assets.sh: prepares the parts of the embedded web tree that do not live in the repository as
# they are served: the pinned front-end packages (npm ci in web/ when node_modules is missing or older
# than the lock), the Debian fonts and the documentation site built with mkdocs. The result is the
# folder web/dist/assets, which the build embeds beside web/pages; it is rebuilt only when an input
# changed. Needs no network once node_modules matches the lock.
set -euo pipefail
cd "$(dirname "$0")/../web"

stamp_of() { cat "$@" | sha256sum | cut -d' ' -f1; }

# 1. Front-end packages, exactly as locked.
lock_sum=$(stamp_of package-lock.json)
if [ ! -f node_modules/.gw-lock-sum ] || [ "$(cat node_modules/.gw-lock-sum)" != "$lock_sum" ]; then
  echo "web-assets: npm ci"
  npm ci --omit=dev --no-audit --no-fund --loglevel=error
  echo "$lock_sum" > node_modules/.gw-lock-sum
fi

# 2. Everything else is staged anew when the lock, the docs sources, this script or the fonts changed.
inputs=(package-lock.json mkdocs.yml mkdocs_hooks.py ../scripts/web-assets.sh)
while IFS= read -r -d '' f; do inputs+=("$f"); done < <(find docs-src -type f -print0 | sort -z)
FONT_INTER_R=/usr/share/fonts/opentype/inter/Inter-Regular.otf
FONT_INTER_B=/usr/share/fonts/opentype/inter/Inter-Bold.otf
FONT_DEJAVU_R=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
FONT_DEJAVU_B=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
for f in "$FONT_INTER_R" "$FONT_INTER_B" "$FONT_DEJAVU_R" "$FONT_DEJAVU_B"; do
  [ -f "$f" ] || { echo "web-assets: missing font $f (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
sum=$(stamp_of "${inputs[@]}")
if [ -f dist/.stamp ] && [ "$(cat dist/.stamp)" = "$sum" ] && [ -d dist/assets/docs-site ]; then
  exit 0
fi
echo "web-assets: staging web/dist/assets"
rm -rf dist.tmp && mkdir -p dist.tmp/assets
A=dist.tmp/assets
nm=node_modules

mkdir -p $A/common/css/fonts $A/common/js $A/common/fonts $A/vendor/swagger-ui $A/vendor/mermaid \
  $A/vendor/prism $A/vendor/resize-observer $A/vendor/licenses
cp $nm/bootstrap/dist/css/bootstrap.min.css $A/common/css/
cp $nm/bootstrap/dist/js/bootstrap.bundle.min.js $A/common/js/
cp $nm/bootstrap-icons/font/bootstrap-icons.min.css $A/common/css/
cp $nm/bootstrap-icons/font/fonts/bootstrap-icons.woff2 $nm/bootstrap-icons/font/fonts/bootstrap-icons.woff $A/common/css/fonts/
cp $nm/swagger-ui-dist/swagger-ui.css $nm/swagger-ui-dist/swagger-ui-bundle.js \
  $nm/swagger-ui-dist/swagger-ui-standalone-preset.js $A/vendor/swagger-ui/
cp $nm/mermaid/dist/mermaid.min.js $A/vendor/mermaid/
cp $nm/prismjs/prism.js $nm/prismjs/components/prism-json.min.js $nm/prismjs/themes/prism-tomorrow.min.css $A/vendor/prism/
cp $nm/resize-observer-polyfill/dist/ResizeObserver.global.js $A/vendor/resize-observer/
# Source maps are left out: drop the comments that point at them so browsers do not ask for them.
for f in $A/common/css/bootstrap.min.css $A/common/js/bootstrap.bundle.min.js $A/vendor/swagger-ui/*.js \
  $A/vendor/swagger-ui/*.css $A/vendor/mermaid/mermaid.min.js; do
  sed -i -e 's@^//# sourceMappingURL=.*$@@' -e 's@/\*# sourceMappingURL=[^*]*\*/@@' "$f"
done
for p in bootstrap bootstrap-icons swagger-ui-dist mermaid prismjs resize-observer-polyfill; do
  cp $nm/$p/LICENSE* $A/vendor/licenses/$p.LICENSE.txt 2>/dev/null || cp $nm/$p/LICENCE* $A/vendor/licenses/$p.LICENSE.txt
done

cp "$FONT_INTER_R" $A/common/fonts/Inter-Regular.otf
cp "$FONT_INTER_B" $A/common/fonts/Inter-Bold.otf
cp "$FONT_DEJAVU_R" $A/common/fonts/DejaVuSans.ttf
cp "$FONT_DEJAVU_B" $A/common/fonts/DejaVuSans-Bold.ttf
cp /usr/share/doc/fonts-inter/copyright $A/common/fonts/Inter-LICENSE.txt
cp /usr/share/doc/fonts-dejavu-core/copyright $A/common/fonts/DejaVu-LICENSE.txt

# 3. The documentation site.
mkdocs build --quiet --clean --config-file mkdocs.yml --site-dir "$PWD/$A/docs-site"
rm -rf dist && mv dist.tmp dist
echo "$sum" > dist/.stamp
