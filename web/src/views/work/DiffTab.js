export default function DiffTab(_props) {
    return null;
}
