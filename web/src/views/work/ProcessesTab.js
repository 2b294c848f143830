export default function ProcessesTab(_props) {
    return null;
}
