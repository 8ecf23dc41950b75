depends=()

build() {
    false
}
