export default function TerminalTab(_props) {
    return null;
}
